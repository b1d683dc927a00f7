// The individual lines of the hang/CPU report header, from plain values:
// the date block and the event, thread, wakeups, duration, steps and fan
// lines. The header printer gathers the values from the store and the
// aggregation and writes these in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// "Date/Time:" (only with a date text), "OS Version:", "Architecture:" and
// "Report Version:". An absent string prints "???".
void OVPrintDateBlock(FILE* stream, const std::optional<std::string>& dateText,
                      const std::optional<std::string>& osProductVersion,
                      const std::optional<std::string>& osBuildVersion,
                      const std::optional<std::string>& machineArchitecture);

// "Event:" with the event (or "???") and the note in parentheses; nothing
// when both are absent.
void OVPrintEventLine(FILE* stream, const std::optional<std::string>& event, const std::optional<std::string>& note);

// "Thread:" with the id and the CPU share; nothing for thread id 0.
void OVPrintTargetThreadLine(FILE* stream, uint64_t threadId, uint32_t cpuPercent, uint32_t cpuDuration);

// "Wakeups:"; nothing for 0 wakeups per second.
void OVPrintWakeupsLine(FILE* stream, uint32_t wakeupsPerSec, uint32_t wakeupsDuration);

// "Duration:" with the seconds and, in parentheses, the duration note and
// the unresponsive text; nothing when the duration is not positive and
// there is no note.
void OVPrintDurationLine(FILE* stream, double durationSeconds, const std::optional<std::string>& durationNote,
                         const std::optional<std::string>& unresponsiveText);

// What the Steps line says about partial sampling at the start.
struct OVStepsLimits {
    uint64_t count = 0;                      // timestamp indexes
    uint64_t allProcessesIndex = 0;          // index when all processes were sampled (0: not set)
    uint64_t allThreadsOfTargetIndex = 0;    // index when all target threads were sampled (0: not set)
    bool headerOnly = false;
};

// "Steps:" with the count, the sampling interval, the steps note and the
// partial-sampling text, then an empty line.
void OVPrintStepsLine(FILE* stream, double samplingInterval, const std::optional<std::string>& stepsNote,
                      const OVStepsLimits& limits);

// "Fan speed:" from the measurements closest to the start and to the end
// (absent when invalid), then always an empty line.
void OVPrintFanSpeedLine(FILE* stream, std::optional<int32_t> startRpm, std::optional<int32_t> endRpm);
