#include "platform/linux/OVLinuxPtraceAttachment.h"

#include <elf.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/linux/OVLinuxProcFacts.h"

namespace {

// How long one round waits for its threads to reach their stop. A thread in
// a system call stops at once; only an uninterruptible wait takes longer.
constexpr uint64_t kStopDeadlineNs = 200'000'000;
// How long the destructor waits for late stops before leaving a thread to
// OVLinuxPtraceReapLingering.
constexpr uint64_t kDetachDeadlineNs = 500'000'000;
// Rounds of re-listing /proc/PID/task for threads created meanwhile.
constexpr int kMaxListRounds = 16;

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

long ptraceCall(enum __ptrace_request request, pid_t tid, void* addr, void* data) {
    long rc;
    do {
        rc = ptrace(request, tid, addr, data);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

enum class WaitResult { Stopped, Exited, Pending, Gone };

// One non-blocking wait for a tracee's stop. A signal-delivery stop is a
// stop too: its signal is kept and handed back at the detach.
WaitResult pollStop(pid_t tid, int& pendingSignal) {
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(tid, &status, __WALL | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return WaitResult::Pending;
    if (rc < 0) return WaitResult::Gone;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return WaitResult::Exited;
    if (WIFSTOPPED(status)) {
        int event = status >> 16;
        int sig = WSTOPSIG(status);
        // With PTRACE_SEIZE every ptrace-made stop is a PTRACE_EVENT_STOP;
        // event 0 is a signal on its way to the thread.
        if (event == 0) pendingSignal = sig;
        return WaitResult::Stopped;
    }
    return WaitResult::Pending;
}

// Pauses between polls: spin first (a stop normally arrives within
// microseconds), then yield, then sleep briefly.
void backoff(int attempt) {
    if (attempt < 64) return;
    if (attempt < 256) {
        sched_yield();
        return;
    }
    timespec ts{0, 50'000};
    nanosleep(&ts, nullptr);
}

struct Lingering {
    pid_t tid;
    int pendingSignal;
    uint64_t since;
};

// Per calling thread, because only the attaching thread may detach.
thread_local std::vector<Lingering> tLingering;

bool detach(pid_t tid, int signal) {
    return ptraceCall(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal))) == 0;
}

}  // namespace

bool OVLinuxPtraceAttachment::stopAll(const std::vector<pid_t>& skip) {
    for (int round = 0; round < kMaxListRounds; ++round) {
        std::vector<pid_t> tids = OVLinuxListThreads(pid_);
        if (tids.empty() && threads_.empty()) return false;
        size_t before = threads_.size();
        seizeNew(tids, skip);
        if (threads_.size() == before) break;
        waitForStops();
    }
    return true;
}

void OVLinuxPtraceAttachment::seizeNew(const std::vector<pid_t>& tids, const std::vector<pid_t>& skip) {
    std::vector<Thread> added;
    for (pid_t tid : tids) {
        auto known = std::lower_bound(threads_.begin(), threads_.end(), tid,
                                      [](const Thread& t, pid_t id) { return t.tid < id; });
        if (known != threads_.end() && known->tid == tid) continue;
        Thread t;
        t.tid = tid;
        if (std::binary_search(skip.begin(), skip.end(), tid)) {
            t.status = ThreadStatus::NotSeized;
            t.seizeErrno = EBUSY;
            added.push_back(t);
            continue;
        }
        if (ptraceCall(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            t.seizeErrno = errno;
            t.status = errno == ESRCH ? ThreadStatus::Exited : ThreadStatus::NotSeized;
            added.push_back(t);
            continue;
        }
        t.status = ThreadStatus::NotStopped;
        added.push_back(t);
    }
    // Interrupt in a tight second pass so the threads stop as close together
    // as possible.
    for (Thread& t : added) {
        if (t.status != ThreadStatus::NotStopped) continue;
        if (pauseStart_ == 0) pauseStart_ = nowNs();
        if (ptraceCall(PTRACE_INTERRUPT, t.tid, nullptr, nullptr) != 0 && errno == ESRCH) {
            // Gone between the seize and the interrupt; its exit is still
            // reported to us, so keep waiting for it like the others.
        }
    }
    threads_.insert(threads_.end(), added.begin(), added.end());
    std::sort(threads_.begin(), threads_.end(), [](const Thread& a, const Thread& b) { return a.tid < b.tid; });
}

void OVLinuxPtraceAttachment::waitForStops() {
    uint64_t deadline = nowNs() + kStopDeadlineNs;
    for (int attempt = 0;; ++attempt) {
        bool pending = false;
        for (Thread& t : threads_) {
            if (t.status != ThreadStatus::NotStopped || t.seizeErrno == -1) continue;
            switch (pollStop(t.tid, t.pendingSignal)) {
                case WaitResult::Stopped: t.status = ThreadStatus::Stopped; break;
                case WaitResult::Exited:
                case WaitResult::Gone: t.status = ThreadStatus::Exited; break;
                case WaitResult::Pending: pending = true; break;
            }
        }
        if (!pending) return;
        if (nowNs() > deadline) {
            // Left NotStopped; marked so later rounds do not wait again.
            for (Thread& t : threads_)
                if (t.status == ThreadStatus::NotStopped) t.seizeErrno = -1;
            return;
        }
        backoff(attempt);
    }
}

void OVLinuxPtraceAttachment::resumeAll() {
    if (resumed_) return;
    resumed_ = true;
    int savedErrno = errno;
    bool anyLate = false;
    for (Thread& t : threads_) {
        if (t.status == ThreadStatus::Stopped) {
            if (detach(t.tid, t.pendingSignal)) {
                t.status = ThreadStatus::Exited;
            } else {
                // Killed while stopped: the thread left its stop and is
                // exiting. Its exit is reported to us as its tracer and must
                // be collected, or it stays a traced zombie that keeps the
                // whole process from being reaped.
                t.status = ThreadStatus::NotStopped;
                anyLate = true;
            }
        } else if (t.status == ThreadStatus::NotStopped) {
            anyLate = true;
        }
    }
    if (pauseStart_) pauseEnd_ = nowNs();
    if (anyLate) {
        // A running tracee cannot be detached: wait for its stop, then detach.
        uint64_t deadline = nowNs() + kDetachDeadlineNs;
        for (int attempt = 0;; ++attempt) {
            bool pending = false;
            for (Thread& t : threads_) {
                if (t.status != ThreadStatus::NotStopped) continue;
                switch (pollStop(t.tid, t.pendingSignal)) {
                    case WaitResult::Stopped:
                        if (detach(t.tid, t.pendingSignal))
                            t.status = ThreadStatus::Exited;
                        else
                            pending = true;  // dying: collect its exit next round
                        break;
                    case WaitResult::Exited:
                    case WaitResult::Gone: t.status = ThreadStatus::Exited; break;
                    case WaitResult::Pending: pending = true; break;
                }
            }
            if (!pending) break;
            if (nowNs() > deadline) {
                for (Thread& t : threads_)
                    if (t.status == ThreadStatus::NotStopped) tLingering.push_back({t.tid, t.pendingSignal, nowNs()});
                break;
            }
            backoff(attempt);
        }
    }
    errno = savedErrno;
}

bool OVLinuxPtraceGetRegisters(pid_t tid, user_regs_struct& regs) {
    iovec iov{&regs, sizeof regs};
    if (ptraceCall(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &iov) != 0) return false;
    return iov.iov_len == sizeof regs;
}

void OVLinuxPtraceReapLingering() {
    int savedErrno = errno;
    auto& list = tLingering;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](Lingering& l) {
                                  switch (pollStop(l.tid, l.pendingSignal)) {
                                      case WaitResult::Stopped: return detach(l.tid, l.pendingSignal);
                                      case WaitResult::Exited:
                                      case WaitResult::Gone: return true;
                                      case WaitResult::Pending: return false;
                                  }
                                  return false;
                              }),
               list.end());
    errno = savedErrno;
}
