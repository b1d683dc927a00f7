#include "report/OVReportFormatting.h"

#include <cmath>

int OVPrintHeaderKey(FILE* stream, const char* key)
{
    return fprintf(stream, "%-*s", kOVHeaderKeyWidth, key);
}

void OVPrintHeaderLine(FILE* stream, const char* key, const char* value)
{
    fprintf(stream, "%-*s%s\n", kOVHeaderKeyWidth, key, value ? value : "???");
}

void OVPrintHeaderLine(FILE* stream, const char* key, const std::optional<std::string>& value)
{
    OVPrintHeaderLine(stream, key, value ? value->c_str() : nullptr);
}

int fprintf_seconds(FILE* stream, uint64_t ns, unsigned decimals)
{
    static constexpr uint64_t kNsPerSecond = 1000000000ULL;
    int written = fprintf(stream, "%llu", static_cast<unsigned long long>(ns / kNsPerSecond));
    unsigned digits = decimals < 9 ? decimals : 9;
    if (digits == 0)
        return written;
    uint64_t divisor = 1;
    for (unsigned i = digits; i < 9; ++i)
        divisor *= 10;
    written += fprintf(stream, ".%0*llus", static_cast<int>(digits),
                       static_cast<unsigned long long>((ns % kNsPerSecond) / divisor));
    return written;
}

int OVPrintTaskName(FILE* stream, const std::optional<std::string>& name, const std::optional<std::string>& bundleName,
                    int32_t pid)
{
    int written = fprintf(stream, "%s", name ? name->c_str() : "UNKNOWN");
    if (bundleName)
        written += fprintf(stream, " (%s)", bundleName->c_str());
    written += fprintf(stream, " [%d]", pid);
    return written;
}

int OVCountWidthForSampleCount(uint64_t sampleCount)
{
    if (sampleCount == 0)
        return 0;
    return static_cast<int>(std::ceil(std::log10(static_cast<float>(sampleCount))));
}

void printHeaderSpacingToStream(FILE* stream, int fieldWidth)
{
    if (fieldWidth == 0)
        return;
    int pad = (20 - fieldWidth) % 20;
    if (pad == 0)
        pad = 20;
    if (pad < 0)
        pad = -pad;
    fprintf(stream, "%*s", pad, "");
}

namespace {

// " (running)", " (suspended)", " (running, suspended)" or "" for the
// leaf-state bits.
const char* stateSuffix(uint64_t state)
{
    const bool running = (state & kOVCountedStateRunning) != 0;
    const bool suspended = (state & kOVCountedStateSuspended) != 0;
    if (running && suspended)
        return " (running, suspended)";
    if (running)
        return " (running)";
    if (suspended)
        return " (suspended)";
    return "";
}

// Blanks to fill a "%*s" field of `width` with: passed as the argument
// instead of "", the field's blanks are written as one piece of text rather
// than padded out in small chunks; the bytes are the same either way (a
// wider field is still padded up to its width).
const char* blanksFor(int width)
{
    static constexpr char kBlanks[] =
        "                                                                                                    "
        "                                                                                                    "
        "                                                                                                    ";
    constexpr int kMaxBlanks = static_cast<int>(sizeof kBlanks) - 1;
    if (width <= 0)
        return "";
    return kBlanks + (kMaxBlanks - (width < kMaxBlanks ? width : kMaxBlanks));
}

// One line in one call: indent - 1 blanks (a negative field width
// left-justifies, so an indentation of 0 still gives one blank), the kernel
// mark, the count, the description, the state and the range of sample
// numbers start..end (only start when they are equal, none when end is
// before start).
void printFrameLine(FILE* stream, int indent, int width, uint32_t count, bool isKernel, const char* description,
                    const char* state, bool withRange, uint32_t end)
{
    const char* mark = isKernel ? "*" : " ";
    const char* text = description ? description : "???";
    const char* indentation = blanksFor(indent - 1);
    const int64_t start = static_cast<int64_t>(end) - static_cast<int64_t>(count) + 1;
    if (!withRange || start > static_cast<int64_t>(end) || start < 0)
        fprintf(stream, "%*s%s%-*u  %s%s\n", indent - 1, indentation, mark, width, count, text, state);
    else if (start == static_cast<int64_t>(end))
        fprintf(stream, "%*s%s%-*u  %s%s %u\n", indent - 1, indentation, mark, width, count, text, state, end);
    else
        fprintf(stream, "%*s%s%-*u  %s%s %u-%u\n", indent - 1, indentation, mark, width, count, text, state,
                static_cast<uint32_t>(start), end);
}

} // namespace

void fprintf_state_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel, const char* description,
                         uint64_t state)
{
    printFrameLine(stream, indent, width, count, isKernel, description, stateSuffix(state), false, 0);
}

void fprintf_timeline_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel,
                            const char* description, uint32_t end)
{
    printFrameLine(stream, indent, width, count, isKernel, description, "", true, end);
}

void fprintf_timeline_state_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel,
                                  const char* description, uint64_t state, uint32_t end)
{
    printFrameLine(stream, indent, width, count, isKernel, description, stateSuffix(state), true, end);
}

std::string OVSamplingIntervalText(double intervalSeconds)
{
    // Rounded, not truncated: 65 us is 64999.999... ns in binary floating
    // point and must still read "65us".
    double scaled = std::round(intervalSeconds * 1e9);
    if (!(scaled > 0))
        scaled = 0;
    if (scaled >= 18446744073709551615.0)
        scaled = 18446744073709549568.0;  // the largest double below 2^64
    uint64_t n = static_cast<uint64_t>(scaled);
    unsigned long long value = n;
    const char* unit = "n";
    if (n % 1000000000ULL == 0) {
        value = n / 1000000000ULL;
        unit = "";
    } else if (n % 1000000ULL == 0) {
        value = n / 1000000ULL;
        unit = "m";
    } else if (n % 1000ULL == 0) {
        value = n / 1000ULL;
        unit = "u";
    }
    char text[64];
    snprintf(text, sizeof text, "%llu%ss", value, unit);
    return text;
}

void OVTruncateUTF8(std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return;
    size_t end = maxBytes;
    // Back up over continuation bytes to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}
