/*
 * Keeps the text of a failed assertion in a fixed global buffer, ends the process, and prints
 * time-stamped lines. These steps do not call one another; assert_fail returns to its caller once
 * the buffer is filled. The assertion text is cut to the buffer, while a log line grows in a
 * string to whatever length it needs.
 */
#include "utilities/OVFailure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "utilities/OVTime.h"

char crash_string[OV_CRASH_STRING_SIZE];

namespace {

// Serialises writers of crash_string: two failing threads must not
// interleave their texts.
std::mutex& crashStringMutex() {
    // Never freed, so a failure during static destruction can still lock it.
    static auto* m = new std::mutex();
    return *m;
}

const char* orNull(const char* s) { return s ? s : "(null)"; }

}  // namespace

void assert_fail(const char* expression, const char* file, int line, const char* format, ...) {
    std::lock_guard<std::mutex> lock(crashStringMutex());
    int n = std::snprintf(crash_string, sizeof crash_string, "Assertion Failed %s %s:%d ", orNull(expression),
                          orNull(file), line);
    // snprintf returns the length it wanted, not what fitted. Without this check the remaining
    // size below could wrap to a huge number.
    if (n < 0 || static_cast<size_t>(n) >= sizeof crash_string - 1 || !format) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(crash_string + n, sizeof crash_string - static_cast<size_t>(n), format, args);
    va_end(args);
}

void abortSafely(void) { std::exit(1); }

int _OVLogTimestamp(const char* format, ...) {
    static const double start = OVMachTimeGetCurrent();
    double elapsed = OVMachTimeGetCurrent() - start;

    char prefix[64];
    int p = std::snprintf(prefix, sizeof prefix, "%.3f ", elapsed);
    if (p < 0) return -1;
    std::string line(prefix, static_cast<size_t>(p) < sizeof prefix ? static_cast<size_t>(p) : sizeof prefix - 1);

    if (format) {
        va_list args, copy;
        va_start(args, format);
        // A va_list can be walked only once: the copy measures, args prints.
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            size_t offset = line.size();
            // The extra byte holds vsnprintf's terminator and is trimmed afterwards.
            line.resize(offset + static_cast<size_t>(n) + 1);
            std::vsnprintf(line.data() + offset, static_cast<size_t>(n) + 1, format, args);
            line.resize(offset + static_cast<size_t>(n));
        }
        va_end(args);
        if (n < 0) return -1;
    }
    // One write, so concurrent lines do not interleave.
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) return -1;
    return static_cast<int>(line.size());
}
