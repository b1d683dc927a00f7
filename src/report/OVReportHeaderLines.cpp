#include "report/OVReportHeaderLines.h"

#include "report/OVReportFormatting.h"

#include <cstdlib>

void OVPrintDateBlock(FILE* stream, const std::optional<std::string>& dateText,
                      const std::optional<std::string>& osProductVersion,
                      const std::optional<std::string>& osBuildVersion,
                      const std::optional<std::string>& machineArchitecture)
{
    if (dateText)
        OVPrintHeaderLine(stream, "Date/Time: ", dateText);
    fprintf(stream, "%-*s%s (Build %s)\n", kOVHeaderKeyWidth, "OS Version: ",
            osProductVersion ? osProductVersion->c_str() : "???", osBuildVersion ? osBuildVersion->c_str() : "???");
    OVPrintHeaderLine(stream, "Architecture: ", machineArchitecture);
    fprintf(stream, "%-*s21\n", kOVHeaderKeyWidth, "Report Version: ");
}

void OVPrintEventLine(FILE* stream, const std::optional<std::string>& event, const std::optional<std::string>& note)
{
    if (!event && !note)
        return;
    fprintf(stream, "%-*s%s", kOVHeaderKeyWidth, "Event: ", event ? event->c_str() : "???");
    if (note)
        fprintf(stream, " (%s)", note->c_str());
    fputc('\n', stream);
}

void OVPrintTargetThreadLine(FILE* stream, uint64_t threadId, uint32_t cpuPercent, uint32_t cpuDuration)
{
    if (threadId == 0)
        return;
    fprintf(stream, "%-*s%#llx", kOVHeaderKeyWidth, "Thread: ", static_cast<unsigned long long>(threadId));
    // The duration only qualifies the percentage: 90 and 10 give " (90% cpu over 10 seconds)",
    // while a percentage of 0 drops both.
    if (cpuPercent != 0) {
        fprintf(stream, " (%d%% cpu", static_cast<int>(cpuPercent));
        if (cpuDuration != 0)
            fprintf(stream, " over %d seconds", static_cast<int>(cpuDuration));
        fputc(')', stream);
    }
    fputc('\n', stream);
}

void OVPrintWakeupsLine(FILE* stream, uint32_t wakeupsPerSec, uint32_t wakeupsDuration)
{
    if (wakeupsPerSec == 0)
        return;
    fprintf(stream, "%-*s%d wakeups per second", kOVHeaderKeyWidth, "Wakeups: ", static_cast<int>(wakeupsPerSec));
    if (wakeupsDuration != 0)
        fprintf(stream, " for %d seconds", static_cast<int>(wakeupsDuration));
    fputc('\n', stream);
}

void OVPrintDurationLine(FILE* stream, double durationSeconds, const std::optional<std::string>& durationNote,
                         const std::optional<std::string>& unresponsiveText)
{
    // Written as a negated comparison so that a NaN duration counts as absent, like zero or a
    // negative one. A duration note still forces the line, but the unresponsive text alone does
    // not.
    if (!(durationSeconds > 0) && !durationNote)
        return;
    fprintf(stream, "%-*s%.02fs", kOVHeaderKeyWidth, "Duration: ", durationSeconds);
    if (durationNote && unresponsiveText)
        fprintf(stream, " (%s, %s)", durationNote->c_str(), unresponsiveText->c_str());
    else if (durationNote)
        fprintf(stream, " (%s)", durationNote->c_str());
    else if (unresponsiveText)
        fprintf(stream, " (%s)", unresponsiveText->c_str());
    fputc('\n', stream);
}

void OVPrintStepsLine(FILE* stream, double samplingInterval, const std::optional<std::string>& stepsNote,
                      const OVStepsLimits& limits)
{
    const uint64_t count = limits.count;
    const uint64_t T = limits.allProcessesIndex;
    const uint64_t H = limits.allThreadsOfTargetIndex;
    // An index of 0, or one at or past the sample count, means no partial phase. With a count of
    // 10, an index of 4 is partial, while 0 and 10 are not.
    const bool partialProcesses = T > 0 && T < count;
    const bool partialThreads = H > 0 && H < count;
    const bool limited = !limits.headerOnly && (partialProcesses || partialThreads);
    const bool hasInterval = samplingInterval > 0;

    fprintf(stream, "%-*s%lu", kOVHeaderKeyWidth, "Steps: ", static_cast<unsigned long>(count));
    // The parentheses open only if at least one part follows, and each later part adds a comma
    // only if something precedes it. Ten samples at 0.01 s with T = 4 and H = 0 give "10 (10ms
    // sampling interval, sampled only the target process for 4 samples)".
    if (hasInterval || stepsNote || limited) {
        fputs(" (", stream);
        if (hasInterval)
            fprintf(stream, "%s sampling interval", OVSamplingIntervalText(samplingInterval).c_str());
        if (stepsNote)
            fprintf(stream, "%s%s", hasInterval ? ", " : "", stepsNote->c_str());
        if (limited) {
            if (hasInterval || stepsNote)
                fputs(", ", stream);
            // When both limits apply only H is printed: T = 6 and H = 4 report the main thread of
            // the target for 4 samples, and the 6 is not shown.
            if (partialProcesses && partialThreads)
                fprintf(stream, "sampled only the main thread of the target process for %lu samples",
                        static_cast<unsigned long>(H));
            else if (partialProcesses)
                fprintf(stream, "sampled only the target process for %lu samples", static_cast<unsigned long>(T));
            else
                fprintf(stream, "sampled only main threads for %lu samples", static_cast<unsigned long>(H));
        }
        fputc(')', stream);
    }
    fputs("\n\n", stream);
}

void OVPrintFanSpeedLine(FILE* stream, std::optional<int32_t> startRpm, std::optional<int32_t> endRpm)
{
    if (startRpm || endRpm) {
        // The end reading stands in for a missing start, which makes the difference 0 and so
        // prints no change.
        int32_t shown = startRpm ? *startRpm : *endRpm;
        fprintf(stream, "%-*s%d rpm", kOVHeaderKeyWidth, "Fan speed: ", shown);
        if (endRpm) {
            // Widened before subtracting, since the difference of two int32_t values can overflow
            // 32 bits. Changes under 100 rpm are left out: 2000 to 2150 adds " (+150)", 2000 to
            // 2050 adds nothing.
            long long difference = static_cast<long long>(*endRpm) - shown;
            if (std::llabs(difference) >= 100)
                fprintf(stream, " (%+lld)", difference);
        }
        fputc('\n', stream);
    }
    // Written with or without a reading, so a blank line follows the fan line or stands in its
    // place.
    fputc('\n', stream);
}
