// Small text helpers shared by the symbol classes' debug descriptions.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

// printf into a std::string. Untrusted text only ever goes in as a %s
// argument; the format is always a literal of the caller.
__attribute__((format(printf, 1, 2))) inline std::string OVSymbolFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return out;
}

// The text an absent object prints as in a debug description.
inline const char* OVSymbolTextOrNull(const std::optional<std::string>& s) {
    return s ? s->c_str() : "(null)";
}
