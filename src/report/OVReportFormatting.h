// The small text pieces every part of the hang/CPU report is made of: header
// keys in their 17-column field, seconds from nanoseconds, task names, the
// column padding of thread header lines, and the layout of one call-tree
// line. Everything writes through the stdio printf family; outside text
// (names, paths) only ever goes in as a "%s" argument.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// Width of the key column of header lines.
inline constexpr int kOVHeaderKeyWidth = 17;

// The key ("PID: ") left-justified in 17 columns; a longer key is written
// whole. Returns the number of characters written.
int OVPrintHeaderKey(FILE* stream, const char* key);
// The key, the value (or "???" when absent) and a newline.
void OVPrintHeaderLine(FILE* stream, const char* key, const std::optional<std::string>& value);
void OVPrintHeaderLine(FILE* stream, const char* key, const char* value);

// "%llu" whole seconds, then, unless decimals is 0, ".%0*llus" with the
// fraction truncated to min(decimals, 9) digits. Returns the characters
// written.
int fprintf_seconds(FILE* stream, uint64_t ns, unsigned decimals);

// The name (or "UNKNOWN"), " (bundle)" when there is a bundle name, and
// " [pid]". Returns the characters written.
int OVPrintTaskName(FILE* stream, const std::optional<std::string>& name, const std::optional<std::string>& bundleName,
                    int32_t pid);

// Width of the count column of a call tree over `sampleCount` samples: the
// ceiling of log10 computed in single precision (1 gives 0, 2..10 give 1,
// 11..100 give 2). Counts wider than this are written whole.
int OVCountWidthForSampleCount(uint64_t sampleCount);

// Padding after a header field of `fieldWidth` characters so that the next
// field starts on a 20-column stop: (20 - w) % 20 blanks, 20 when that is 0,
// nothing when w is 0.
void printHeaderSpacingToStream(FILE* stream, int fieldWidth);

// Leaf-state bits of a call-tree line: 1 = suspended, 2 = running.
inline constexpr uint64_t kOVCountedStateSuspended = 1;
inline constexpr uint64_t kOVCountedStateRunning = 2;

// One call-tree line: indent - 1 blanks, "*" for a kernel frame (else a
// blank), the count left-justified in `width`, two blanks and the
// description; then the state in parentheses and/or the range of display
// sample numbers ending at `end`; then a newline.
void fprintf_state_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel, const char* description,
                         uint64_t state);
void fprintf_timeline_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel,
                            const char* description, uint32_t end);
void fprintf_timeline_state_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel,
                                  const char* description, uint64_t state, uint32_t end);

// Cuts `text` to at most `maxBytes` bytes without splitting a UTF-8
// sequence (outside names in note prefixes may be any text).
void OVTruncateUTF8(std::string& text, size_t maxBytes);

// The sampling interval as the Steps line shows it: the interval in
// nanoseconds, rounded to the nearest integer, in the largest unit that
// divides it evenly ("10ms", "1500us", "1s", "250ns").
std::string OVSamplingIntervalText(double intervalSeconds);
