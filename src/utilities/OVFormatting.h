// Fixed text forms of byte counts, addresses and indented size lines, as the
// reports print them.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

// "%lld  B" up to 10239, "%lld kB" (n >> 10) up to 10485759, then MB up to
// 10737418239 and GB beyond. MB and GB figures are computed in single
// precision; an integral figure prints without decimals ("16 MB"), any other
// with two ("14.50 GB").
std::string formattedBytes(uint64_t bytes);
// "+" or "-" followed by formattedBytes of the magnitude ("+0  B").
std::string formattedSignedBytes(int64_t bytes);
// Same boundaries as formattedBytes; below 10240 the form is "%.1f  B".
std::string formattedBytesDouble(double bytes);
// "0x%llx".
std::string formattedAddress(uint64_t address);
// formattedBytes of pages times the system page size.
std::string pagesToBytesDefault(uint32_t pages);
// formattedBytes of pageSize times pages.
std::string pagesToBytes(uint32_t pages, uint64_t pageSize);

// One line of an indented size listing: a blank, two blanks per level, the
// formatted bytes right-aligned in 10 columns, a blank, ten blanks and the
// name. With showSwapped the line is padded to 60 columns (a blank plus a
// blank field of |59 - length|) and followed by "(<swapped> swapped)"
// right-aligned in 20 columns.
//
// The text is returned by value, so unlike a shared result slot it may be
// kept and the function may be called from several threads. The indentation
// is limited to kOVMaxFormattedLevel levels.
inline constexpr uint32_t kOVMaxFormattedLevel = 4096;
std::string levelFormattedString(const std::string& name, uint64_t bytes, bool showSwapped, uint64_t swappedBytes,
                                 uint32_t level);

// printf into a std::string, of any length. Untrusted text only ever goes in
// as a %s argument; the format is always a literal of the caller.
__attribute__((format(printf, 1, 2))) inline std::string OVStringWithFormat(const char* format, ...) {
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
