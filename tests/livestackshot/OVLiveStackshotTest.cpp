// Real stackshots of a live fixture process, checked against the fixture's
// own ELF symbols and build-ids, and the target's state afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/OVLiveFixture.h"
#include "OVTestFixtures.h"
#include "platform/OVKernelServices.h"
#include "platform/linux/OVLinuxProcFacts.h"
#include "platform/linux/OVLinuxStackshot.h"

namespace {

// On a loaded machine a freshly started thread may not have run yet; tests
// that look at CPU time or at a spinning frame wait until every thread of
// the fixture has been on a CPU (up to a few seconds).
void waitUntilEveryThreadHasRun(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (pid_t tid : OVLinuxListThreads(pid)) {
            auto ns = OVLinuxReadScheduledNanoseconds(pid, tid);
            if (!ns || *ns == 0) all = false;
        }
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

constexpr uint64_t kProcessBuffer = 0x14000;
constexpr int kDepth = 12;
constexpr int kParked = 4;

#define SKIP_WITHOUT_PTRACE()                                          \
    do {                                                               \
        std::string why;                                               \
        if (!OVPtraceAvailable(why)) GTEST_SKIP() << "ptrace not permitted here: " << why; \
    } while (0)

std::vector<OVDecodedTask> snapshot(pid_t pid, OVLinuxStackshotStats* stats = nullptr, uint64_t size = kProcessBuffer) {
    std::vector<uint8_t> buffer(size);
    uint32_t filled = 0;
    int rc = OVLinuxTakeStackshot(pid, buffer.data(), buffer.size(), &filled, stats);
    EXPECT_EQ(rc, 0) << strerror(rc);
    std::vector<OVDecodedTask> tasks;
    EXPECT_TRUE(OVDecodeStackshot(buffer.data(), filled, tasks));
    return tasks;
}

std::string mappedPathOf(pid_t pid, const std::string& needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(needle) != std::string::npos) return line.substr(slash);
    }
    return {};
}

// Names of the functions of `symbols` (loaded at `load`) that the frames
// fall in, innermost first; "" for frames outside the file.
std::vector<std::string> frameFunctions(const std::vector<uint64_t>& frames, const OVElfSymbols& symbols,
                                        uint64_t load, uint64_t fileEnd) {
    std::vector<std::string> names;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Return addresses point after the call: look up the call itself.
        uint64_t addr = i == 0 ? frames[i] : frames[i] - 1;
        if (addr < load || addr >= fileEnd) {
            names.push_back("");
            continue;
        }
        const OVElfFunction* f = symbols.functionAt(addr - load + symbols.firstLoadVaddr);
        names.push_back(f ? f->name : "?");
    }
    return names;
}

struct MappedRange {
    uint64_t start = 0, end = 0;
};
MappedRange rangeOf(pid_t pid, const std::string& path) {
    MappedRange r;
    for (const auto& m : [&] {
             std::string text;
             OVLinuxReadBoundedFile(("/proc/" + std::to_string(pid) + "/maps").c_str(), 1 << 20, text);
             return OVLinuxParseMapsEntries(text);
         }()) {
        if (m.path != path) continue;
        if (!r.start || m.start < r.start) r.start = m.start;
        r.end = std::max(r.end, m.end);
    }
    return r;
}

std::string fixtureVariantName(const ::testing::TestParamInfo<const char*>& info) {
    static const char* const names[] = {"WithFramePointers", "WithoutFramePointers",
                                        "FramePointersWithoutCallFrameInfo"};
    return names[info.index];
}

class LiveStackshotFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveStackshotFixture, ThreadsStatesFramesAndImages) {
    SKIP_WITHOUT_PTRACE();
    const std::string path = GetParam();
    auto fixture = OVLiveFixture::start(path, {std::to_string(kParked), std::to_string(kDepth), "spin"});
    ASSERT_TRUE(fixture) << "fixture did not start: " << path;
    std::vector<pid_t> parked = fixture->parkedThreads();
    ASSERT_EQ(parked.size(), size_t(kParked));
    waitUntilEveryThreadHasRun(fixture->pid());

    OVLinuxStackshotStats stats;
    auto tasks = snapshot(fixture->pid(), &stats);
    ASSERT_EQ(tasks.size(), 1u);
    const OVDecodedTask& task = tasks[0];
    EXPECT_EQ(task.pid, fixture->pid());
    EXPECT_EQ(task.name, std::string("ov_fixture_threads_fp").substr(0, 15));
    EXPECT_EQ(task.flags & 0x3u, 0x3u) << "64-bit user and kernel";
    auto st = OVLinuxReadStat(fixture->pid());
    ASSERT_TRUE(st);
    EXPECT_EQ(task.uniqueId, OVLinuxProcessUniqueId(fixture->pid(), st->startTime));

    // Main thread first, then every parked thread and the spinner.
    ASSERT_EQ(task.threads.size(), size_t(kParked + 2));
    EXPECT_EQ(task.threads[0].tid, uint64_t(fixture->pid()));
    EXPECT_EQ(stats.threadsStopped, uint32_t(kParked + 2));

    auto symbols = OVReadElfSymbols(path);
    ASSERT_TRUE(symbols);
    MappedRange exe = rangeOf(fixture->pid(), path);
    ASSERT_NE(exe.start, 0u);
    bool kernelStacksReadable = access(("/proc/" + std::to_string(fixture->pid()) + "/task/" +
                                        std::to_string(parked[0]) + "/stack").c_str(), R_OK) == 0 && geteuid() == 0;

    int spinners = 0;
    for (const OVDecodedThread& t : task.threads) {
        EXPECT_EQ(t.flags & 0x0B, 0x0B) << "64-bit user, 64-bit kernel, address-only entries";
        EXPECT_EQ(t.flags & 0x40, 0) << "not suspended";
        ASSERT_FALSE(t.userFrames.empty()) << "thread " << t.tid;
        auto names = frameFunctions(t.userFrames, *symbols, exe.start, exe.end);
        bool isParked = std::find(parked.begin(), parked.end(), pid_t(t.tid)) != parked.end();
        if (isParked) {
            EXPECT_EQ(t.runState, 0x01) << "waiting";
            // Innermost: read() in libc, then park, DEPTH descents, the thread entry.
            auto park = std::find(names.begin(), names.end(), "ov_fixture_park");
            ASSERT_NE(park, names.end()) << "thread " << t.tid;
            for (int i = 1; i <= kDepth; ++i) {
                ASSERT_LT(park + i, names.end());
                EXPECT_EQ(*(park + i), "ov_fixture_descend") << "frame " << i << " above park";
            }
            ASSERT_LT(park + kDepth + 1, names.end());
            EXPECT_EQ(*(park + kDepth + 1), "ov_fixture_thread_main");
            EXPECT_EQ(names.front(), "") << "innermost frame is the system call in libc";
            if (kernelStacksReadable) {
                EXPECT_FALSE(t.kernelFrames.empty());
            }
        } else if (t.tid != uint64_t(fixture->pid())) {
            ++spinners;
            EXPECT_EQ(t.runState, 0x04) << "running";
            EXPECT_EQ(names.front(), "ov_fixture_spin");
            EXPECT_GT(t.userNs + t.systemNs, 0u);
        } else {
            // Back in its command read, or on its way there after answering.
            EXPECT_TRUE(t.runState == 0x01 || t.runState == 0x04) << t.runState;
            EXPECT_NE(std::find(names.begin(), names.end(), "ov_fixture_main_loop"), names.end());
            EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end());
        }
        // Every frame inside the executable lies in one of its functions.
        for (size_t i = 0; i < names.size(); ++i) EXPECT_NE(names[i], "?") << "frame " << i << " of " << t.tid;
    }
    EXPECT_EQ(spinners, 1);

    // Images: the executable at the lowest address, build-ids as readelf reads them.
    ASSERT_FALSE(task.images.empty());
    const OVDecodedImage* lowest = &task.images[0];
    for (const auto& im : task.images)
        if (im.loadAddress < lowest->loadAddress) lowest = &im;
    EXPECT_EQ(lowest->loadAddress, exe.start);
    EXPECT_EQ(lowest->uuidHex, OVReadelfBuildId(path).substr(0, 32));
    std::string libc = mappedPathOf(fixture->pid(), "libc.so");
    ASSERT_FALSE(libc.empty());
    MappedRange libcRange = rangeOf(fixture->pid(), libc);
    bool foundLibc = false;
    for (const auto& im : task.images)
        if (im.loadAddress == libcRange.start) {
            foundLibc = true;
            EXPECT_EQ(im.uuidHex, OVReadelfBuildId(libc).substr(0, 32));
        }
    EXPECT_TRUE(foundLibc);

    // The fixture runs on, untraced.
    EXPECT_EQ(fixture->command("ping"), "pong");
    EXPECT_TRUE(OVTracedOrStoppedThreads(fixture->pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(FramePointersAndNot, LiveStackshotFixture,
                         ::testing::Values(ORVANE_FIXTURE_THREADS_FP, ORVANE_FIXTURE_THREADS_NOFP,
                                           ORVANE_FIXTURE_THREADS_NOCFI),
                         fixtureVariantName);

TEST(LiveStackshot, RepeatedSnapshotsFollowDlopen) {
    SKIP_WITHOUT_PTRACE();
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_NOFP, {"2", "8"});
    ASSERT_TRUE(fixture);
    std::vector<OVDecodedTask> first;
    for (int i = 0; i < 20; ++i) {
        auto tasks = snapshot(fixture->pid());
        ASSERT_EQ(tasks.size(), 1u);
        ASSERT_EQ(tasks[0].threads.size(), 3u);
        if (i == 0) {
            first = tasks;
            continue;
        }
        // Parked threads do not move: every snapshot sees the same stacks.
        // The innermost address alone may differ by the system-call
        // instruction when a snapshot catches the wait being restarted.
        for (size_t t = 0; t < 3; ++t) {
            auto now = tasks[0].threads[t].userFrames;
            auto then = first[0].threads[t].userFrames;
            ASSERT_EQ(now.size(), then.size());
            if (now.empty()) continue;
            EXPECT_LE(std::max(now[0], then[0]) - std::min(now[0], then[0]), 2u);
            EXPECT_TRUE(std::equal(now.begin() + 1, now.end(), then.begin() + 1));
        }
        EXPECT_EQ(tasks[0].images.size(), first[0].images.size());
    }
    ASSERT_EQ(fixture->command(std::string("load ") + ORVANE_FIXTURE_PLUGIN), "loaded");
    // The plugin thread parks asynchronously; retry until it sleeps in its read.
    MappedRange plugin = rangeOf(fixture->pid(), ORVANE_FIXTURE_PLUGIN);
    ASSERT_NE(plugin.start, 0u);
    auto symbols = OVReadElfSymbols(ORVANE_FIXTURE_PLUGIN);
    ASSERT_TRUE(symbols);
    bool sawPluginFrame = false;
    for (int attempt = 0; attempt < 100 && !sawPluginFrame; ++attempt) {
        auto tasks = snapshot(fixture->pid());
        ASSERT_EQ(tasks.size(), 1u);
        bool imageListed = false;
        for (const auto& im : tasks[0].images)
            if (im.loadAddress == plugin.start) {
                imageListed = true;
                EXPECT_EQ(im.uuidHex, OVReadelfBuildId(ORVANE_FIXTURE_PLUGIN).substr(0, 32));
            }
        EXPECT_TRUE(imageListed);
        for (const auto& t : tasks[0].threads) {
            auto names = frameFunctions(t.userFrames, *symbols, plugin.start, plugin.end);
            if (std::find(names.begin(), names.end(), "ov_plugin_park") != names.end()) {
                sawPluginFrame = true;
                // Unwound through the plugin's CFI down to the thread start in libc.
                EXPECT_GE(t.userFrames.size(), 3u);
            }
        }
        if (!sawPluginFrame) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sawPluginFrame);
    EXPECT_EQ(fixture->command("ping"), "pong");
}

TEST(LiveStackshot, TargetUnderAnotherTracerKeepsItsTracer) {
    SKIP_WITHOUT_PTRACE();
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"2", "5"});
    ASSERT_TRUE(fixture);
    pid_t target = fixture->pid();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t tracer = fork();
    if (tracer == 0) {
        // Seize every thread, report, then hold on until told to go.
        close(ready[0]);
        close(done[1]);
        for (pid_t tid : OVLinuxListThreads(target)) ptrace(PTRACE_SEIZE, tid, nullptr, nullptr);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    ASSERT_GT(tracer, 0);
    close(ready[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    auto tasks = snapshot(target);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].pid, target);
    EXPECT_EQ(tasks[0].threads.size(), 3u) << "threads still come from /proc";
    for (const auto& t : tasks[0].threads) EXPECT_TRUE(t.userFrames.empty()) << "no user frames without ptrace";
    EXPECT_FALSE(tasks[0].images.empty()) << "images still come from maps";
    // The other tracer still holds every thread.
    std::ifstream status("/proc/" + std::to_string(target) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) {
            EXPECT_EQ(std::stoi(line.substr(10)), tracer);
        }
    close(done[1]);
    int st;
    waitpid(tracer, &st, 0);
    close(ready[0]);
    EXPECT_EQ(fixture->command("ping"), "pong");
}

TEST(LiveStackshot, ProcessExitingDuringSnapshots) {
    SKIP_WITHOUT_PTRACE();
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_NOFP, {"32", "20", "churn"});
        ASSERT_TRUE(fixture);
        pid_t pid = fixture->pid();
        int delayUs = std::uniform_int_distribution<int>(0, 3000)(rng);
        std::thread killer([pid, delayUs] {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            kill(pid, SIGKILL);
        });
        std::vector<uint8_t> buffer(1 << 20);
        int rc = 0;
        for (int i = 0; i < 1000 && rc == 0; ++i) {
            uint32_t filled = 0;
            rc = OVLinuxTakeStackshot(pid, buffer.data(), buffer.size(), &filled);
            if (rc == 0) {
                std::vector<OVDecodedTask> tasks;
                EXPECT_TRUE(OVDecodeStackshot(buffer.data(), filled, tasks));
                ASSERT_EQ(tasks.size(), 1u);
                EXPECT_EQ(tasks[0].pid, pid);
            }
            // A killed child stays a zombie until reaped: stop on that.
            auto st = OVLinuxReadStat(pid);
            if (!st || st->state == 'Z') break;
        }
        killer.join();
        EXPECT_TRUE(rc == 0 || rc == ESRCH) << strerror(rc);
    }
}

TEST(LiveStackshot, ThreadsCreatedAndExitingDuringSnapshots) {
    SKIP_WITHOUT_PTRACE();
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"4", "10", "churn"});
    ASSERT_TRUE(fixture);
    std::vector<pid_t> parked = fixture->parkedThreads();
    ASSERT_EQ(parked.size(), 4u);
    // On a loaded machine a parked thread can miss the stop deadline of one
    // snapshot and is then recorded without frames; that may happen now and
    // then, never as the rule.
    int parkedWithoutFrames = 0;
    for (int i = 0; i < 200; ++i) {
        auto tasks = snapshot(fixture->pid());
        ASSERT_EQ(tasks.size(), 1u);
        // The lasting threads are always there, each once, the parked ones
        // with their stacks; short-lived threads come and go around them
        // (a joined thread may still be finishing its exit).
        std::map<uint64_t, const OVDecodedThread*> byTid;
        for (const auto& t : tasks[0].threads) EXPECT_TRUE(byTid.emplace(t.tid, &t).second) << "listed twice";
        ASSERT_EQ(byTid.count(uint64_t(fixture->pid())), 1u);
        for (pid_t tid : parked) {
            ASSERT_EQ(byTid.count(uint64_t(tid)), 1u);
            const auto& frames = byTid[uint64_t(tid)]->userFrames;
            if (frames.empty())
                ++parkedWithoutFrames;
            else
                EXPECT_GE(frames.size(), 12u);
        }
        EXPECT_LE(tasks[0].threads.size(), 6u + 4u);
    }
    EXPECT_LE(parkedWithoutFrames, 80) << "of 800 parked-thread records";
    EXPECT_EQ(fixture->command("ping"), "pong");
    EXPECT_TRUE(OVTracedOrStoppedThreads(fixture->pid()).empty());
}

TEST(LiveStackshot, StoppedProcessStaysStoppedAndIsMarkedSuspended) {
    SKIP_WITHOUT_PTRACE();
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"2", "4"});
    ASSERT_TRUE(fixture);
    ASSERT_EQ(kill(fixture->pid(), SIGSTOP), 0);
    // Every thread, not just the main one, must have reached the stop.
    for (int i = 0; i < 2000; ++i) {
        bool allStopped = true;
        for (pid_t tid : OVLinuxListThreads(fixture->pid())) {
            auto st = OVLinuxReadStat(fixture->pid(), tid);
            if (!st || st->state != 'T') allStopped = false;
        }
        if (allStopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto tasks = snapshot(fixture->pid());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].suspendCount, 1);
    EXPECT_TRUE(tasks[0].flags & 0x10) << "pid suspended";
    for (const auto& t : tasks[0].threads) {
        EXPECT_EQ(t.runState, 0x02) << "stopped";
        EXPECT_TRUE(t.flags & 0x40) << "suspended";
        EXPECT_FALSE(t.userFrames.empty());
    }
    // Still stopped by job control after the detach, and running after
    // SIGCONT. A detached thread passes through the running state on its way
    // back into the group stop, so give it a moment to get there; a lost stop
    // would leave it sleeping in its command loop instead.
    std::optional<OVLinuxStat> st;
    for (int i = 0; i < 2000; ++i) {
        st = OVLinuxReadStat(fixture->pid());
        if (!st || st->state == 'T') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, 'T');
    kill(fixture->pid(), SIGCONT);
    EXPECT_EQ(fixture->command("ping"), "pong");
}

TEST(LiveStackshot, Errors) {
    std::vector<uint8_t> buffer(kProcessBuffer, 0xAB);
    uint32_t filled = 77;
    // A reaped child's pid is free.
    pid_t child = fork();
    if (child == 0) _exit(0);
    int st;
    waitpid(child, &st, 0);
    EXPECT_EQ(OVLinuxTakeStackshot(child, buffer.data(), buffer.size(), &filled), ESRCH);
    EXPECT_EQ(filled, 0u);
    EXPECT_EQ(OVLinuxTakeStackshot(-2, buffer.data(), buffer.size(), &filled), EINVAL);
    EXPECT_EQ(OVLinuxTakeStackshot(getpid(), nullptr, 100, &filled), EINVAL);
    // Through the kernel-services interface as well.
    EXPECT_EQ(OVKernel().stackshot(child, buffer.data(), buffer.size(), 0x200B, 0, &filled), ESRCH);
}

TEST(LiveStackshot, BufferTooSmallHandsOutNothing) {
    SKIP_WITHOUT_PTRACE();
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"8", "30"});
    ASSERT_TRUE(fixture);
    // Room for the task record but not for all threads; then for nothing.
    for (size_t size : {size_t(2000), size_t(100)}) {
        std::vector<uint8_t> buffer(size, 0xAB);
        uint32_t filled = 77;
        EXPECT_EQ(OVLinuxTakeStackshot(fixture->pid(), buffer.data(), buffer.size(), &filled), ENOSPC);
        EXPECT_EQ(filled, 0u);
        // Whatever was written is wiped; bytes never written keep their value.
        for (uint8_t b : buffer) ASSERT_TRUE(b == 0 || b == 0xAB);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xDE), 0);
    }
    EXPECT_TRUE(OVTracedOrStoppedThreads(fixture->pid()).empty());
    EXPECT_EQ(fixture->command("ping"), "pong");
}

TEST(LiveStackshot, EveryProcessButTheCaller) {
    SKIP_WITHOUT_PTRACE();
    auto fixture = OVLiveFixture::start(ORVANE_FIXTURE_THREADS_FP, {"2", "6"});
    ASSERT_TRUE(fixture);
    waitUntilEveryThreadHasRun(fixture->pid());
    std::vector<uint8_t> buffer(0x800000);
    std::vector<OVDecodedTask> tasks;
    std::map<int32_t, const OVDecodedTask*> byPid;
    // A thread that does not stop within the deadline is recorded without
    // frames; on a loaded machine that can happen to any one snapshot, so
    // take a few and judge the first whose parked thread was read.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t filled = 0;
        ASSERT_EQ(OVLinuxTakeStackshot(-1, buffer.data(), buffer.size(), &filled), 0);
        tasks.clear();
        byPid.clear();
        ASSERT_TRUE(OVDecodeStackshot(buffer.data(), filled, tasks));
        for (const auto& t : tasks) byPid[t.pid] = &t;
        ASSERT_EQ(byPid.count(fixture->pid()), 1u);
        const auto& threads = byPid[fixture->pid()]->threads;
        if (threads.size() > 1 && !threads[1].userFrames.empty()) break;
    }
    EXPECT_EQ(byPid.count(getpid()), 0u);
    EXPECT_EQ(byPid[fixture->pid()]->threads.size(), 3u);
    EXPECT_FALSE(byPid[fixture->pid()]->threads[1].userFrames.empty());
    // Kernel threads appear with their record and no user frames.
    if (byPid.count(2)) {
        ASSERT_FALSE(byPid[2]->threads.empty());
        for (const auto& t : byPid[2]->threads) EXPECT_TRUE(t.userFrames.empty());
        EXPECT_TRUE(byPid[2]->images.empty());
    }
    EXPECT_EQ(fixture->command("ping"), "pong");
}

}  // namespace

// Cached /proc descriptors are read again from their start, so a second read
// sees the thread's present state, and a record of a thread that has gone
// never comes back from the cache.
TEST(ProcRecordCache, RereadsCurrentStateAndDropsGoneThreads) {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!stop) {
        }
    });
    while (tid == 0) std::this_thread::yield();
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", getpid(), int(tid));
    std::string first, second;
    ASSERT_TRUE(OVLinuxReadProcRecord(path, 512, first));
    // Spin until the run time in schedstat has moved on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_TRUE(OVLinuxReadProcRecord(path, 512, second));
    } while (second == first && std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(second, first);
    stop = true;
    worker.join();
    std::string after;
    // The thread is gone (joined); give the kernel a moment to release it.
    bool readable = true;
    for (int i = 0; i < 200 && readable; ++i) {
        readable = OVLinuxReadProcRecord(path, 512, after);
        if (readable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(readable) << after;
}
