// A ptrace attachment to all threads of one process, used to stop them
// together, read their registers and stacks, and resume them at once.
//
// The attachment uses PTRACE_SEIZE + PTRACE_INTERRUPT, so the target sees no
// SIGSTOP and a process that was already stopped by job control stays
// stopped after the detach. The destructor detaches every thread that is
// still attached; a thread that did not reach its stop in time is detached
// as soon as it does (on a later call from the same thread, see
// OVLinuxPtraceReapLingering), because a running tracee cannot be detached.
// All calls must come from one thread: ptrace binds a tracee to the thread
// that attached it.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <vector>

class OVLinuxPtraceAttachment {
public:
    enum class ThreadStatus : uint8_t {
        Stopped,     // in a ptrace stop; registers may be read
        NotSeized,   // could not be attached (permission, another tracer)
        Exited,      // left while we attached or waited
        NotStopped,  // attached, but did not stop before the deadline
    };

    struct Thread {
        pid_t tid = 0;
        ThreadStatus status = ThreadStatus::NotSeized;
        int seizeErrno = 0;
        int pendingSignal = 0;  // re-delivered at the detach
    };

    explicit OVLinuxPtraceAttachment(pid_t pid) : pid_(pid) {}
    ~OVLinuxPtraceAttachment() { resumeAll(); }
    OVLinuxPtraceAttachment(const OVLinuxPtraceAttachment&) = delete;
    OVLinuxPtraceAttachment& operator=(const OVLinuxPtraceAttachment&) = delete;

    // Seizes and stops every thread of the process, including threads that
    // appear while it does so. Threads whose tid is in `skip` (sorted; e.g.
    // threads in an uninterruptible wait, which would not stop) are left
    // alone. Returns false when the process is gone.
    bool stopAll(const std::vector<pid_t>& skip);

    // Detaches every attached thread (resuming it) and ends the pause.
    void resumeAll();

    const std::vector<Thread>& threads() const { return threads_; }
    pid_t pid() const { return pid_; }

    // Monotonic nanoseconds from the first PTRACE_INTERRUPT to the last
    // detach; 0 when nothing was stopped.
    uint64_t pauseNanoseconds() const { return pauseEnd_ > pauseStart_ ? pauseEnd_ - pauseStart_ : 0; }

private:
    void seizeNew(const std::vector<pid_t>& tids, const std::vector<pid_t>& skip);
    void waitForStops();

    pid_t pid_;
    std::vector<Thread> threads_;  // sorted by tid
    uint64_t pauseStart_ = 0;
    uint64_t pauseEnd_ = 0;
    bool resumed_ = false;
};

// Reads the general registers of a stopped thread (NT_PRSTATUS). False when
// they cannot be read or have the layout of another ABI (a 32-bit process).
bool OVLinuxPtraceGetRegisters(pid_t tid, user_regs_struct& regs);

// Detaches threads of earlier attachments (made on the calling thread) that
// were still running when their attachment ended and have stopped since.
void OVLinuxPtraceReapLingering();
