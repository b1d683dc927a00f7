#include "utilities/OVFormatting.h"

#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>

#include "utilities/OVNumeric.h"

namespace {

std::string format1(const char* format, long long value) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, format, value);
    return n > 0 ? std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1)
                 : std::string();
}

std::string formatDouble(const char* format, double value) {
    char buf[512];  // "%.2f" of FLT_MAX needs 42 characters
    int n = std::snprintf(buf, sizeof buf, format, value);
    return n > 0 ? std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1)
                 : std::string();
}

// A single-precision MB or GB figure: without decimals when it is integral,
// else with two. Integral figures beyond the range of long long (only
// reachable from huge doubles) print through "%.0f", which shows the same
// digits "%lld" would.
std::string scaledFigure(float figure, const char* unit) {
    std::string number;
    if (std::isfinite(figure) && figure == std::trunc(figure)) {
        if (std::fabs(figure) < 9.2e18f)
            number = format1("%lld", static_cast<long long>(figure));
        else
            number = formatDouble("%.0f", static_cast<double>(figure));
    } else {
        number = formatDouble("%.2f", static_cast<double>(figure));
    }
    return number + " " + unit;
}

std::string blanks(size_t n) { return std::string(n, ' '); }

std::string rightAligned(const std::string& text, size_t width) {
    return text.size() >= width ? text : blanks(width - text.size()) + text;
}

}  // namespace

std::string formattedBytes(uint64_t n) {
    if (n <= 10239) return format1("%lld  B", static_cast<long long>(n));
    if (n <= 10485759) return format1("%lld kB", static_cast<long long>(n >> 10));
    float f = static_cast<float>(n);
    if (n <= 10737418239ULL) return scaledFigure(f * 0x1p-20f, "MB");
    return scaledFigure(f * 0x1p-30f, "GB");
}

std::string formattedSignedBytes(int64_t n) {
    // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    return (n < 0 ? "-" : "+") + formattedBytes(magnitude);
}

std::string formattedBytesDouble(double b) {
    if (b < 10240.0) return formatDouble("%.1f  B", b);
    if (b < 10485760.0) return format1("%lld kB", static_cast<long long>(b / 1024.0));
    if (b < 10737418240.0) return scaledFigure(OVNarrowToFloat(b * 0x1p-20), "MB");
    return scaledFigure(OVNarrowToFloat(b * 0x1p-30), "GB");
}

std::string formattedAddress(uint64_t address) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, address);
    return buf;
}

std::string pagesToBytesDefault(uint32_t pages) {
    static const uint64_t pageSize = [] {
        long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
    }();
    return formattedBytes(static_cast<uint64_t>(pages) * pageSize);
}

std::string pagesToBytes(uint32_t pages, uint64_t pageSize) { return formattedBytes(pageSize * pages); }

std::string levelFormattedString(const std::string& name, uint64_t bytes, bool showSwapped, uint64_t swappedBytes,
                                 uint32_t level) {
    // " %*s%10s %*s%s" with 2 x level, "", the size, 10, "", name.
    size_t indent = 2 * static_cast<size_t>(level < kOVMaxFormattedLevel ? level : kOVMaxFormattedLevel);
    std::string line = " " + blanks(indent) + rightAligned(formattedBytes(bytes), 10) + " " + blanks(10) + name;
    if (!showSwapped) return line;

    // "%@ %*s%20s" with the first part, 59 - L, "", "(<swapped> swapped)". A
    // negative field width pads by its absolute value, as printf does.
    long long pad = 59 - static_cast<long long>(line.size());
    std::string swapped = "(" + formattedBytes(swappedBytes) + " swapped)";
    return line + " " + blanks(static_cast<size_t>(pad < 0 ? -pad : pad)) + rightAligned(swapped, 20);
}
