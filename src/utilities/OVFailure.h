// Failure conventions: the assertion text buffer, the clean exit, and the
// time-stamped diagnostic line on standard error. Includable from C.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Text of the last failed assertion, always terminated.
#define OV_CRASH_STRING_SIZE 1024
extern char crash_string[OV_CRASH_STRING_SIZE];

// Writes "Assertion Failed <expression> <file>:<line> " into crash_string,
// then the caller's message, truncated to the buffer. Does not stop the
// process: a caller that must stop calls abortSafely after it.
void assert_fail(const char* expression, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Ends the process with exit status 1: a normal exit, not an abort signal.
void abortSafely(void) __attribute__((noreturn));

// Writes one line to standard error: the seconds since the first call in the
// process as "%.3f " (the first line reads "0.000 "), then the caller's text.
// The caller supplies any line end. Returns the number of characters
// written, or a negative value when writing fails.
int _OVLogTimestamp(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
