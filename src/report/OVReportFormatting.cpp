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

void printFrameBase(FILE* stream, int indent, int width, uint32_t count, bool isKernel, const char* description)
{
    // A negative field width left-justifies, so an indentation of 0 still
    // gives one blank.
    fprintf(stream, "%*s%s%-*u  %s", indent - 1, "", isKernel ? "*" : " ", width, count,
            description ? description : "???");
}

void printFrameState(FILE* stream, uint64_t state)
{
    if (state == 0)
        return;
    fputs(" (", stream);
    bool running = (state & kOVCountedStateRunning) != 0;
    if (running)
        fputs("running", stream);
    if (state & kOVCountedStateSuspended) {
        if (running)
            fputs(", ", stream);
        fputs("suspended", stream);
    }
    fputs(")", stream);
}

void printFrameTimeRange(FILE* stream, uint32_t count, uint32_t end)
{
    int64_t start = static_cast<int64_t>(end) - static_cast<int64_t>(count) + 1;
    if (start > static_cast<int64_t>(end) || start < 0)
        return;
    fprintf(stream, " %u", static_cast<uint32_t>(start));
    if (start != static_cast<int64_t>(end))
        fprintf(stream, "-%u", end);
}

} // namespace

void fprintf_state_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel, const char* description,
                         uint64_t state)
{
    printFrameBase(stream, indent, width, count, isKernel, description);
    printFrameState(stream, state);
    fputc('\n', stream);
}

void fprintf_timeline_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel,
                            const char* description, uint32_t end)
{
    printFrameBase(stream, indent, width, count, isKernel, description);
    printFrameTimeRange(stream, count, end);
    fputc('\n', stream);
}

void fprintf_timeline_state_frame(FILE* stream, int indent, int width, uint32_t count, bool isKernel,
                                  const char* description, uint64_t state, uint32_t end)
{
    printFrameBase(stream, indent, width, count, isKernel, description);
    printFrameState(stream, state);
    printFrameTimeRange(stream, count, end);
    fputc('\n', stream);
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
