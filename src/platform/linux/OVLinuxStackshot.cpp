/*
 * Takes a snapshot of one process, or of the others on the system, and encodes it into a caller's
 * buffer. The order of phases matters: /proc facts, kernel stacks and module data are gathered
 * first, the threads are then stopped only while registers and stack tops are copied, and
 * unwinding and record writing follow the resume. ThreadFacts carries what is known of a thread
 * through these phases. One writer serves the whole call, so running out of room in one process
 * empties the buffer for them all.
 */
#include "platform/linux/OVLinuxStackshot.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/OVLinuxKernelSymbols.h"
#include "platform/linux/OVLinuxProcFacts.h"
#include "platform/linux/OVLinuxPtraceAttachment.h"
#include "platform/linux/OVLinuxSignalBlocker.h"
#include "platform/linux/OVLinuxStackshotWriter.h"
#include "platform/linux/OVLinuxUnwinder.h"

namespace {

// 16 << 20 is 16777216 bytes, the cap given to the read of /proc/PID/maps.
constexpr size_t kMapsMaxBytes = 16u << 20;
constexpr size_t kMaxKernelFrames = 128;
constexpr size_t kMaxUserFrames = 512;
// Bytes copied from each stopped thread's stack pointer upwards. Unwinding
// reads beyond them from the live process after it resumed.
constexpr size_t kStackCopyBytes = 32u << 10;
// Linux scheduling policies.
constexpr uint64_t kSchedFifo = 1, kSchedRR = 2, kSchedIdle = 5, kSchedDeadline = 6;

// The machine name is searched for "64", which matches x86_64 and aarch64; s390x is 64-bit without
// saying so and needs its own test. If uname fails, the width of our own pointers decides. The
// answer is computed once and kept.
bool kernelIs64Bit() {
    static const bool is64 = [] {
        utsname u{};
        if (uname(&u) != 0) return sizeof(void*) == 8;
        return strstr(u.machine, "64") != nullptr || strncmp(u.machine, "s390x", 5) == 0;
    }();
    return is64;
}

// Everything gathered about one thread. An empty stat means the thread could not be read from
// /proc, and such entries must be dropped before records are written, because the later steps
// dereference stat unchecked. A thread first seen during the attach has only its tid and capture
// until its facts are read after the resume.
struct ThreadFacts {
    pid_t tid = 0;
    std::optional<OVLinuxStat> stat;
    uint64_t cpuNs = 0;
    std::vector<uint64_t> kernelFrames;
    OVLinuxThreadCapture capture;
    std::vector<uint64_t> userFrames;
    bool exitedDuringSnapshot = false;
};

void readThreadFacts(pid_t pid, ThreadFacts& t, const OVLinuxKernelSymbols& symbols) {
    t.stat = OVLinuxReadStat(pid, t.tid);
    // Leaving stat empty is the failure signal; the callers test it and discard the thread.
    if (!t.stat) return;
    auto ns = OVLinuxReadScheduledNanoseconds(pid, t.tid);
    // Without schedstat, tick counts are the only source.
    t.cpuNs = ns ? *ns
                 : (t.stat->userTicks + t.stat->systemTicks) * (1000000000ULL / static_cast<uint64_t>(
                                                                                   std::max(1L, sysconf(_SC_CLK_TCK))));
    t.kernelFrames = OVLinuxReadKernelStack(pid, t.tid, symbols, kMaxKernelFrames);
}

// Priorities on the 0-127 scale of the record: normal threads around 31
// (nice 0), from 51 (nice -20) to 12 (nice 19); real-time threads above 63.
int32_t priorityFor(const OVLinuxStat& st) {
    // Real-time priorities 0 to 99 are spread over 64 to 127 with integer division: 50 gives 64 +
    // 3150 / 99 = 95, and 99 gives 127.
    if (st.policy == kSchedFifo || st.policy == kSchedRR || st.policy == kSchedDeadline) {
        int64_t rt = std::clamp<int64_t>(static_cast<int64_t>(st.rtPriority), 0, 99);
        return static_cast<int32_t>(64 + rt * 63 / 99);
    }
    // Nice counts the other way round, so it is subtracted: nice 10 gives 21.
    return static_cast<int32_t>(std::clamp<int64_t>(31 - st.nice, 0, 63));
}

// Saturates instead of wrapping, so a huge counter reads as INT32_MAX and not as a negative
// number. The signed overload also turns negative values into 0.
int32_t clampToInt32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }
int32_t clampToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// Needs maps sorted by start and free of overlaps. upper_bound finds the first mapping that starts
// after addr, so only the one before it can contain addr. With 0x1000-0x2000 and 0x5000-0x6000,
// both 0x1800 and 0x3000 step back to the first mapping; the first lies inside it, the second is
// past its end and gives null.
const OVLinuxMapsEntry* mappingContaining(const std::vector<OVLinuxMapsEntry>& maps, uint64_t addr) {
    auto it = std::upper_bound(maps.begin(), maps.end(), addr,
                               [](uint64_t a, const OVLinuxMapsEntry& m) { return a < m.start; });
    if (it == maps.begin()) return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

uint64_t stackPointerOf(const user_regs_struct& regs) {
#if defined(__x86_64__)
    return regs.rsp;
#elif defined(__aarch64__)
    return regs.sp;
#else
    (void)regs;
    return 0;
#endif
}

// Registers and the top of the stack of a stopped thread.
void captureThread(pid_t pid, OVLinuxThreadCapture& c, const std::vector<OVLinuxMapsEntry>& maps) {
    c.haveRegisters = OVLinuxPtraceGetRegisters(c.tid, c.regs);
    if (!c.haveRegisters) return;
    uint64_t sp = stackPointerOf(c.regs);
    size_t want = kStackCopyBytes;
    // Stops the copy at the end of the stack's mapping: with 0x1000 bytes left above sp, only
    // those are requested. If no mapping is found, for instance because maps was unreadable, the
    // full size is tried.
    if (const OVLinuxMapsEntry* m = mappingContaining(maps, sp)) want = std::min<uint64_t>(want, m->end - sp);
    c.stack.resize(want);  // capacity was reserved before the stop
    c.stackStart = sp;
    // The second resize trims the buffer to the length the read returned, so a short read leaves
    // no zero filler that could pass for stack contents.
    c.stack.resize(OVLinuxReadProcessMemory(pid, sp, c.stack.data(), want));
}

// One process: its task record and thread records.
int snapshotProcess(pid_t pid, OVLinuxStackshotWriter& writer, OVLinuxStackshotStats& stats) {
    auto pstat = OVLinuxReadStat(pid);
    if (!pstat) return ESRCH;
    const bool kernelThread = OVLinuxIsKernelThread(*pstat);
    // A process cannot ptrace its own threads, and kernel threads have no user stack, so both are
    // described from /proc alone and get no user frames.
    const bool attachable = !kernelThread && pid != getpid();
    const OVLinuxKernelSymbols& symbols = OVLinuxKernelSymbols::shared();

    std::string mapsText;
    std::vector<OVLinuxMapsEntry> maps;
    if (!kernelThread) {
        char path[48];
        snprintf(path, sizeof path, "/proc/%d/maps", pid);
        if (OVLinuxReadBoundedFile(path, kMapsMaxBytes, mapsText)) maps = OVLinuxParseMapsEntries(mapsText);
    }

    std::vector<ThreadFacts> threads;
    for (pid_t tid : OVLinuxListThreads(pid)) {
        ThreadFacts t;
        t.tid = tid;
        readThreadFacts(pid, t, symbols);
        if (t.stat) threads.push_back(std::move(t));
    }
    // The process can exit between the first stat and the thread listing, so this counts as gone
    // too.
    if (threads.empty()) return ESRCH;

    std::shared_ptr<OVLinuxUnwinder> unwinder;
    std::unique_lock<std::mutex> unwinderLock;
    bool is64BitUser = sizeof(void*) == 8;
    if (attachable) {
        // The start time goes along with the pid because Linux reuses pids.
        unwinder = OVLinuxUnwinder::forProcess(pid, pstat->startTime);
        if (unwinder) {
            // Held until the function returns, since both the unwinding and the image list in the
            // task record use the unwinder's state. The lock is declared after the shared_ptr and
            // so is released before the reference to the unwinder is dropped.
            unwinderLock = std::unique_lock(unwinder->mutex());
            // Module reporting can be slow the first time; it happens before
            // the process is stopped.
            unwinder->refresh(mapsText, maps);
            is64BitUser = unwinder->is64Bit();
        } else if (auto id = OVLinuxExecutableIdentity(pid)) {
            is64BitUser = id->is64Bit;
        }
    }

    bool anyStopped = false;
    if (attachable) {
        // Threads in an uninterruptible wait or already dead would not reach
        // a ptrace stop; they are described from /proc alone.
        std::vector<pid_t> skip;
        // The state letters come from before the attach. stopAll looks tids up in skip by binary
        // search, so they have to be in ascending order, and skip takes its order from threads.
        for (const ThreadFacts& t : threads) {
            char s = t.stat->state;
            if (s == 'D' || s == 'Z' || s == 'X' || s == 'x') skip.push_back(t.tid);
        }
        // Done ahead of the pause so that copying the stacks of the listed threads need not
        // allocate while the process is stopped.
        for (ThreadFacts& t : threads) {
            t.capture.tid = t.tid;
            t.capture.stack.reserve(kStackCopyBytes);
        }
        {
            // Declared before the attachment so that it is destroyed after it: even on an early
            // exit from this scope, the threads are detached before the signals are unblocked.
            OVLinuxSignalBlocker blockSignals;
            OVLinuxPtraceAttachment attachment(pid);
            // The result can be ignored: on false the attachment holds no threads and the loop
            // below does nothing.
            attachment.stopAll(skip);
            // Threads created since the listing join the snapshot.
            size_t known = threads.size();
            // The search covers only the first `known` entries, because the attachment lists a tid
            // once and appended entries need no second look. The pointer t is looked up afresh in
            // each pass, since emplace_back may move the vector's storage.
            for (const auto& a : attachment.threads()) {
                auto it = std::find_if(threads.begin(), threads.begin() + static_cast<long>(known),
                                       [&](const ThreadFacts& t) { return t.tid == a.tid; });
                ThreadFacts* t = it != threads.begin() + static_cast<long>(known) ? &*it : nullptr;
                // A new thread is added only if it really stopped; in any other state it is left
                // out. A listed thread that did not stop stays in, without user frames.
                if (!t && a.status == OVLinuxPtraceAttachment::ThreadStatus::Stopped) {
                    threads.emplace_back();
                    t = &threads.back();
                    t->tid = a.tid;
                    t->capture.tid = a.tid;
                }
                if (!t) continue;
                if (a.status == OVLinuxPtraceAttachment::ThreadStatus::Stopped) {
                    captureThread(pid, t->capture, maps);
                    anyStopped = true;
                    ++stats.threadsStopped;
                } else if (a.status == OVLinuxPtraceAttachment::ThreadStatus::Exited) {
                    t->exitedDuringSnapshot = true;
                }
            }
            // Called explicitly although the destructor would do it, because the end of the pause
            // is recorded here and pauseNanoseconds() would return 0 before it. The destructor's
            // second call then returns at once.
            attachment.resumeAll();
            stats.pauseNanoseconds += attachment.pauseNanoseconds();
            stats.maxPauseNanoseconds = std::max(stats.maxPauseNanoseconds, attachment.pauseNanoseconds());
        }
        // Facts of the threads that appeared while we attached.
        for (ThreadFacts& t : threads)
            if (!t.stat) readThreadFacts(pid, t, symbols);
        // This can leave threads empty; the task record is written all the same, with no thread
        // records after it.
        threads.erase(std::remove_if(threads.begin(), threads.end(),
                                     [](const ThreadFacts& t) { return !t.stat || t.exitedDuringSnapshot; }),
                      threads.end());
        if (unwinder) {
            for (ThreadFacts& t : threads) {
                // Threads that were skipped or did not stop have no registers, so their user frame
                // list stays empty.
                if (!t.capture.haveRegisters) continue;
                unwinder->unwind(t.capture, t.userFrames, kMaxUserFrames);
            }
        }
    }

    // The main thread (tid == pid) first: readers take the first record of a
    // task as its main thread.
    std::stable_sort(threads.begin(), threads.end(), [pid](const ThreadFacts& a, const ThreadFacts& b) {
        // For pid 500 with tids 499, 500 and 501 the order becomes 500, 499, 501; a tid can be
        // below the pid once the kernel's numbering has wrapped.
        if ((a.tid == pid) != (b.tid == pid)) return a.tid == pid;
        return a.tid < b.tid;
    });

    // Stat is read again only when nothing was stopped; if it has vanished, the process ended
    // during the snapshot and its record is flagged as such.
    bool terminated = !anyStopped && attachable && !OVLinuxReadStat(pid);
    // all_of is true for an empty range, hence the separate test. The states were read before the
    // attach or after the resume, so 'T' reflects a job-control stop and not the pause made here.
    bool allStopped = !threads.empty() && std::all_of(threads.begin(), threads.end(), [](const ThreadFacts& t) {
        return t.stat->state == 'T';
    });

    static const std::vector<OVLinuxImage> kNoImages;
    OVLinuxTaskRecord task;
    task.pid = pid;
    task.uniqueId = OVLinuxProcessUniqueId(pid, pstat->startTime);
    task.suspendCount = allStopped ? 1 : 0;
    task.taskSizePages = clampToInt32(pstat->residentPages);
    task.pageFaults = clampToInt32(pstat->minorFaults + pstat->majorFaults);
    task.pageIns = clampToInt32(pstat->majorFaults);
    task.flags = (is64BitUser ? kOVTaskFlag64BitUser : 0) | (kernelIs64Bit() ? kOVTaskFlag64BitKernel : 0) |
                 (terminated ? kOVTaskFlagTerminatedSnapshot : 0) | (allStopped ? kOVTaskFlagPidSuspended : 0) |
                 (pstat->policy == kSchedIdle ? kOVTaskFlagMarlowBG : 0);
    task.name = pstat->comm;
    task.images = unwinder ? &unwinder->images() : &kNoImages;
    // Processes we cannot attach still list their images when maps is readable.
    std::vector<OVLinuxImage> ownImages;
    // ownImages is declared outside this block because task.images points to it until writeTask
    // has copied the entries.
    if (!unwinder && !maps.empty()) {
        ownImages = OVLinuxCollectImages(pid, maps);
        task.images = &ownImages;
    }
    if (!writer.writeTask(task)) return ENOSPC;
    ++stats.processes;

    for (const ThreadFacts& t : threads) {
        const OVLinuxStat& st = *t.stat;
        OVLinuxThreadRecord r;
        r.threadId = static_cast<uint64_t>(t.tid);
        // Dividing before multiplying keeps the products small enough for 64 bits where cpuNs *
        // userTicks might overflow. With cpuNs 10, 3 user ticks and 1 system tick: 10 / 4 * 3 = 6,
        // plus 2 * 3 / 4 = 1, gives 7 for user time.
        uint64_t ticks = st.userTicks + st.systemTicks;
        // CPU time in nanoseconds from schedstat, split in the ratio of the
        // tick counts (all user time while no tick was counted).
        r.userTimeNs = ticks ? t.cpuNs / ticks * st.userTicks + (t.cpuNs % ticks) * st.userTicks / ticks : t.cpuNs;
        // Taken as the remainder, so rounding is not lost and both parts add up to cpuNs; in the
        // example above it is 3.
        r.systemTimeNs = t.cpuNs - r.userTimeNs;
        r.runState = OVLinuxRunStateForStateLetter(st.state);
        r.basePriority = priorityFor(st);
        r.scheduledPriority = r.basePriority;
        r.flags = static_cast<uint8_t>((is64BitUser ? kOVThreadFlag64BitUser : 0) | (kernelIs64Bit() ? kOVThreadFlag64BitKernel : 0) |
                  (st.policy == kSchedIdle ? kOVThreadFlagMarlowBG : 0) |
                  ((st.state == 'T' || st.state == 't') ? kOVThreadFlagSuspended : 0));
        r.name = st.comm;
        // The record only borrows these arrays and the name from t; writeThread copies them before
        // t goes out of reach.
        r.kernelFrames = t.kernelFrames.data();
        r.kernelFrameCount = static_cast<uint32_t>(t.kernelFrames.size());
        r.userFrames = t.userFrames.data();
        r.userFrameCount = static_cast<uint32_t>(t.userFrames.size());
        // The task record and earlier threads are already in the buffer at this point; the
        // caller's discard() removes them.
        if (!writer.writeThread(r)) return ENOSPC;
        ++stats.threads;
        stats.userFrames += r.userFrameCount;
    }
    return 0;
}

}  // namespace

int OVLinuxTakeStackshot(int32_t pid, void* buffer, uint64_t bufferSize, uint32_t* bytesFilled,
                         OVLinuxStackshotStats* stats) {
    // Cleared before any check so that every failure path reports zero bytes.
    if (bytesFilled) *bytesFilled = 0;
    OVLinuxStackshotStats local;
    OVLinuxStackshotStats& s = stats ? *stats : local;
    // Reset even when the arguments are then rejected. After ENOSPC the figures keep what was
    // counted up to that point.
    s = OVLinuxStackshotStats{};
    if (!buffer || (pid < 0 && pid != -1)) return EINVAL;
    // The byte count is reported in 32 bits.
    OVLinuxStackshotWriter writer(buffer, static_cast<size_t>(std::min<uint64_t>(bufferSize, UINT32_MAX)));
    OVLinuxPtraceReapLingering();
    int rc = 0;
    if (pid >= 0) {
        rc = snapshotProcess(pid, writer, s);
    } else {
        pid_t self = getpid();
        for (pid_t p : OVLinuxListProcesses()) {
            // Only the walk over all processes leaves out the caller; asking for its own pid
            // explicitly is allowed and takes the path without an attach.
            if (p == self) continue;
            int one = snapshotProcess(p, writer, s);
            // Continuing after ENOSPC would be pointless because the whole buffer is discarded
            // anyway.
            if (one == ENOSPC) {
                rc = ENOSPC;
                break;
            }
            // A process that exited meanwhile is simply not in the snapshot.
        }
    }
    if (rc != 0) {
        writer.discard();
        return rc;
    }
    // The cast loses nothing, as the writer's capacity was capped at UINT32_MAX.
    if (bytesFilled) *bytesFilled = static_cast<uint32_t>(writer.bytesWritten());
    return 0;
}
