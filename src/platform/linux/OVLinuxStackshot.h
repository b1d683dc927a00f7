// Stackshots of live Linux processes: every thread of a process is stopped
// together (ptrace), its registers and the top of its stack are copied, the
// process is resumed, and the copies are unwound afterwards. Thread and task
// facts come from /proc, kernel stacks from /proc/PID/task/TID/stack. The
// result is written in the stackshot buffer format.
#pragma once

#include <cstdint>

// Figures of one stackshot call, for benchmarks and tests.
struct OVLinuxStackshotStats {
    uint64_t pauseNanoseconds = 0;     // sum over the processes stopped
    uint64_t maxPauseNanoseconds = 0;  // longest pause of one process
    uint32_t processes = 0;            // task records written
    uint32_t threads = 0;              // thread records written
    uint32_t threadsStopped = 0;       // threads whose registers were read
    uint32_t userFrames = 0;
};

// Takes a stackshot of `pid`, or of every process except the caller when
// `pid` is -1, into `buffer`. Returns 0 and sets *bytesFilled, or an errno
// value: ESRCH (no such process), EINVAL (other negative pid, null buffer),
// ENOSPC (the buffer is too small; it is then zeroed and *bytesFilled is 0).
int OVLinuxTakeStackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t* bytesFilled,
                         OVLinuxStackshotStats* stats = nullptr);
