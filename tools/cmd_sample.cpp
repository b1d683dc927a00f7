// `orvane sample TARGET [options]`: samples a live process (or every
// process) at a fixed interval through live stackshots and prints the
// hang/CPU report of what it saw, optionally also folded stacks.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVCommands.h"
#include "platform/OVKernelServices.h"
#include "report/OVProcessInstanceAggregator.h"
#include "samples/OVSample.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleThreadData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "stackshot/OVStackshot.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolHandle.h"
#include "utilities/OVTime.h"

namespace {

struct SampleOptions {
    std::string target;
    double durationSeconds = 10;
    double intervalMs = 10;
    std::string output;
    std::string folded;
    std::string locatorDatabase;
    bool mainThreadOnly = false;
    bool allProcesses = false;
    bool showIdle = false;
};

volatile sig_atomic_t gInterrupted = 0;
void onInterrupt(int) { gInterrupted = 1; }

// Installs the interrupt handlers for the sampling loop (without SA_RESTART,
// so a sleep ends at once) and puts the previous ones back on destruction.
class InterruptScope {
public:
    InterruptScope() {
        gInterrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
    }
    ~InterruptScope() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// A file opened for writing before sampling starts, so a bad path fails
// early; standard output when no path is given.
class OutputFile {
public:
    bool open(const std::string& path) {
        path_ = path;
        if (path.empty()) {
            file_ = stdout;
            return true;
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) return false;
        file_ = fdopen(fd, "w");
        if (!file_) {
            ::close(fd);
            return false;
        }
        // A report runs to hundreds of megabytes in lines of tens of bytes:
        // a large buffer writes it in few system calls instead of one per
        // block of the file system.
        buffer_ = std::make_unique<char[]>(kBufferSize);
        setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
        owned_ = true;
        return true;
    }
    ~OutputFile() {
        if (owned_ && file_) fclose(file_);
    }
    FILE* get() const { return file_; }
    const std::string& name() const { return path_.empty() ? kStdout : path_; }
    // Flushes (and closes an owned file); false on a write error.
    bool finish() {
        if (!file_) return true;
        bool ok = fflush(file_) == 0 && !ferror(file_);
        if (owned_) {
            ok = fclose(file_) == 0 && ok;
            file_ = nullptr;
        }
        return ok;
    }

private:
    inline static const std::string kStdout = "standard output";
    static constexpr size_t kBufferSize = size_t{1} << 20;
    std::string path_;
    // The owned file's stdio buffer; outlives the file, which is closed
    // before the members go.
    std::unique_ptr<char[]> buffer_;
    FILE* file_ = nullptr;
    bool owned_ = false;
};

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sleeps until the monotonic time `deadline`; returns early on an interrupt.
void sleepUntil(double deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline);
    ts.tv_nsec = static_cast<long>((deadline - double(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    while (!gInterrupted) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0 || rc != EINTR) return;
    }
}

std::string processName(pid_t pid) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = fopen(path, "re");
    if (!f) return "???";
    char name[64] = {};
    if (!fgets(name, sizeof name, f)) name[0] = '\0';
    fclose(f);
    std::string s(name);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    // The kernel keeps 15 characters; the executable's file name is the
    // full name when it begins with them.
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    char exe[4096];
    const ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (n > 0 && !s.empty()) {
        std::string file(exe, static_cast<size_t>(n));
        static const std::string deleted = " (deleted)";
        if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
            file.resize(file.size() - deleted.size());
        file = file.substr(file.rfind('/') + 1);
        if (file.rfind(s, 0) == 0) return file;
    }
    return s.empty() ? "???" : s;
}

// Whether this process may stop and read `pid`. Opening /proc/PID/mem makes
// the kernel run the same access check as attaching with ptrace (user ids,
// capabilities, the Yama scope) without touching the process. Without that
// right a stackshot still comes back, but with thread facts only and no
// stacks, which is no report worth printing.
bool maySample(pid_t pid) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/mem", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno != EACCES && errno != EPERM;
}

// One live stackshot: 0 and the stackshot, or the errno of the failure.
int takeStackshot(pid_t pid, std::shared_ptr<OVStackshot>& out) {
    static uint64_t processBytes = kOVStackshotProcessBufferSize;
    static uint64_t systemBytes = kOVStackshotGlobalBufferSize;
    uint64_t& size = pid < 0 ? systemBytes : processBytes;
    constexpr uint64_t kMaxBytes = 1ull << 30;
    std::vector<uint8_t> buffer;
    uint32_t filled = 0;
    int rc;
    for (;;) {
        buffer.assign(size, 0);
        rc = OVGatherProcessStackshot(pid, buffer.data(), buffer.size(), &filled);
        if (rc != ENOSPC || size >= kMaxBytes) break;
        size *= 4;  // remembered: the next stackshot starts at the size that fit
    }
    if (rc != 0) return rc;
    if (filled == 0) return EIO;
    buffer.resize(filled);
    out = OVStackshot::initWithTraceData(std::move(buffer), OVMachTimeGetCurrent(), OVWallTimeGetCurrent());
    return out ? 0 : EIO;
}

// Folded stacks: one line per distinct stack, outermost frame first, with
// the process name as its root and the number of thread samples in it.
bool writeFoldedStacks(OVSampleTimeSeriesDataStore& store, int32_t targetPid, bool allProcesses, FILE* out) {
    std::map<std::string, uint64_t> counts;
    std::map<std::pair<int32_t, uint64_t>, std::string> names;  // (pid, frame address) -> name
    for (const auto& sample : store.samples()) {
        for (const auto& task : sample->sampleTasks()) {
            if (!allProcesses && task->pid() != targetPid) continue;
            const auto& threads = task->sampleThreadsArray();
            if (!threads) continue;
            for (const auto& thread : *threads) {
                const OVSampleFrame* leaf = thread ? thread->leafFrame().get() : nullptr;
                std::vector<std::string> frames;
                for (const OVSampleFrame* f = leaf; f; f = f->parentFrame()) {
                    if (f->address() == 0) continue;  // a placeholder, not a frame
                    // Frames above the leaf hold return addresses: look up the
                    // call instruction before them.
                    const uint64_t address = f == leaf ? f->address() : f->address() - 1;
                    const int32_t owner = f->isKernel() ? 0 : task->pid();
                    auto key = std::make_pair(owner, address);
                    auto it = names.find(key);
                    if (it == names.end()) {
                        auto handle = f->isKernel() ? store.symbolHandleForAddressInLivingPid(address, 0)
                                                    : store.symbolHandleForAddress(address, task.get());
                        std::optional<std::string> symbol = handle ? handle->symbolName() : std::nullopt;
                        std::string name;
                        if (symbol && !symbol->empty()) {
                            name = *symbol;
                        } else {
                            char hex[32];
                            snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(f->address()));
                            name = hex;
                        }
                        // ';' separates frames and ' ' the count: keep them out of names.
                        for (char& c : name)
                            if (c == ';' || c == '\n') c = '_';
                        it = names.emplace(key, std::move(name)).first;
                    }
                    frames.push_back(it->second);
                }
                std::string line = task->name();
                for (char& c : line)
                    if (c == ';' || c == '\n') c = '_';
                for (auto f = frames.rbegin(); f != frames.rend(); ++f) line += ";" + *f;
                ++counts[line];
            }
        }
    }
    for (const auto& [stack, count] : counts)
        fprintf(out, "%s %llu\n", stack.c_str(), static_cast<unsigned long long>(count));
    return !ferror(out);
}

std::string intervalText(double ms) {
    char buf[32];
    if (ms == std::floor(ms))
        snprintf(buf, sizeof buf, "%.0f", ms);
    else
        snprintf(buf, sizeof buf, "%g", ms);
    return buf;
}

int runSample(const SampleOptions& opt) {
    pid_t pid = -1;
    if (opt.target.empty()) {
        fprintf(stderr, "orvane: sample needs a PID or process name\n");
        return 1;
    }
    if (!OVResolveTargetProcess(opt.target, pid)) return 1;
    if (!opt.allProcesses && !maySample(pid)) {
        fprintf(stderr, "orvane: no permission to sample process %d (run as its user or as root)\n", pid);
        return 1;
    }

    OutputFile report, folded;
    if (!report.open(opt.output)) {
        fprintf(stderr, "orvane: cannot write %s: %s\n", opt.output.c_str(), strerror(errno));
        return 1;
    }
    if (!opt.folded.empty() && !folded.open(opt.folded)) {
        fprintf(stderr, "orvane: cannot write %s: %s\n", opt.folded.c_str(), strerror(errno));
        return 1;
    }

    if (!opt.locatorDatabase.empty()) OVBinaryLocator::setDatabaseLocation(opt.locatorDatabase);
    auto store = OVSampleTimeSeriesDataStore::init();
    store->setTargetProcessId(pid);
    store->setSampleOnlyMainThreads(opt.mainThreadOnly);
    const double interval = opt.intervalMs / 1000.0;
    store->setAttemptedSamplingInterval(interval);

    const bool progress = isatty(STDERR_FILENO);
    const std::string name = processName(pid);
    if (progress) {
        if (opt.allProcesses)
            fprintf(stderr, "Sampling all processes (target %s [%d]) for %g seconds with %s ms of sampling interval\u2026\n",
                    name.c_str(), pid, opt.durationSeconds, intervalText(opt.intervalMs).c_str());
        else
            fprintf(stderr, "Sampling process %s [%d] for %g seconds with %s ms of sampling interval\u2026\n", name.c_str(),
                    pid, opt.durationSeconds, intervalText(opt.intervalMs).c_str());
    }

    uint64_t taken = 0;
    bool targetExited = false, interrupted = false;
    double start = 0, firstSampleAt = 0, lastSampleAt = 0;
    {
        InterruptScope interrupts;
        start = monotonicSeconds();
        const double end = start + opt.durationSeconds;
        double nextOccasional = start;
        double nextProgress = start;
        uint64_t tick = 0;
        const int32_t shotPid = opt.allProcesses ? -1 : pid;
        while (!gInterrupted) {
            const double now = monotonicSeconds();
            if (now >= end) break;
            std::shared_ptr<OVStackshot> shot;
            const int rc = takeStackshot(shotPid, shot);
            if (rc == ESRCH) {
                if (taken == 0) {
                    fprintf(stderr, "orvane: no such process: %d\n", pid);
                    return 1;
                }
                targetExited = true;
                break;
            }
            if (rc != 0) {
                if (taken == 0) {
                    if (rc == EPERM || rc == EACCES)
                        fprintf(stderr, "orvane: no permission to sample process %d\n", pid);
                    else
                        fprintf(stderr, "orvane: stackshot of %s failed: %s\n",
                                opt.allProcesses ? "every process" : ("process " + std::to_string(pid)).c_str(),
                                strerror(rc));
                    return 1;
                }
                // A passing failure mid-way: this tick gets no sample.
            } else {
                store->addStackshot(shot);
                ++taken;
                lastSampleAt = monotonicSeconds();
                if (taken == 1) firstSampleAt = lastSampleAt;
                if (opt.allProcesses && kill(pid, 0) != 0 && errno == ESRCH) {
                    targetExited = true;
                    break;
                }
            }
            const double after = monotonicSeconds();
            if (after >= nextOccasional) {
                store->gatherOccasionalLiveDataForMachTime(OVMachTimeGetCurrent());
                nextOccasional = after + 1.0;
            }
            if (progress && after >= nextProgress) {
                fprintf(stderr, "\r%llu samples", static_cast<unsigned long long>(taken));
                nextProgress = after + 0.2;
            }
            // A monotonic schedule: tick k is due at start + k * interval.
            // Ticks already missed are skipped, not taken in a burst.
            ++tick;
            double due = start + double(tick) * interval;
            if (due < after) {
                tick = static_cast<uint64_t>(std::ceil((after - start) / interval));
                due = start + double(tick) * interval;
            }
            if (due >= end) break;
            sleepUntil(due);
        }
        interrupted = gInterrupted != 0;
    }
    if (progress) fprintf(stderr, "\r%llu samples\n", static_cast<unsigned long long>(taken));

    store->doneSamplingLiveSystem();
    // The achieved interval goes into the Steps line when sampling fell
    // behind the asked one by more than a tenth.
    if (taken > 1) {
        const double achieved = (lastSampleAt - firstSampleAt) / double(taken - 1);
        if (achieved > interval * 1.1) {
            char note[96];
            snprintf(note, sizeof note, "%.3gms achieved interval", achieved * 1000.0);
            store->setStepsNote(std::string(note));
        }
    }
    store->gatherNonTimeCriticalDataFromLiveSystem();

    auto aggregator = OVProcessInstanceAggregator::initWithSampleStore(store);
    if (opt.showIdle) {
        aggregator->setDisplayIdleWorkQueueThreads(true);
        aggregator->setDisplayStateChangesOnIdleThreads(true);
    }
    std::optional<std::string> note;
    char text[160];
    if (targetExited) {
        snprintf(text, sizeof text, "%-*sThe process exited during sampling, after %llu samples", 17, "Note: ",
                 static_cast<unsigned long long>(taken));
        note = text;
    } else if (interrupted) {
        snprintf(text, sizeof text, "%-*sSampling was interrupted after %llu samples", 17, "Note: ",
                 static_cast<unsigned long long>(taken));
        note = text;
    }
    aggregator->setHeaderNote(note);
    aggregator->printToStream(report.get());
    if (!report.finish()) {
        fprintf(stderr, "orvane: cannot write %s: %s\n", report.name().c_str(), strerror(errno));
        return 1;
    }
    if (folded.get()) {
        bool ok = writeFoldedStacks(*store, pid, opt.allProcesses, folded.get());
        if (!folded.finish() || !ok) {
            fprintf(stderr, "orvane: cannot write %s: %s\n", folded.name().c_str(), strerror(errno));
            return 1;
        }
    }
    return 0;
}

}  // namespace

void registerSampleCommand(CLI::App& app, OVCommandContext& ctx) {
    auto opt = std::make_shared<SampleOptions>();
    CLI::App* sample = app.add_subcommand("sample", "Sample a live process and print its hang/CPU report");
    sample->add_option("target", opt->target, "PID or process name")->required();
    sample->add_option("-d,--duration", opt->durationSeconds, "Seconds to sample (default 10)")
        ->check(CLI::Range(0.001, 86400.0));
    sample->add_option("-i,--interval", opt->intervalMs, "Milliseconds between samples (default 10)")
        ->check(CLI::Range(0.1, 60000.0));
    sample->add_option("-o,--output", opt->output, "Write the report to FILE instead of standard output");
    sample->add_flag("--main-thread-only", opt->mainThreadOnly, "Sample only the main thread");
    sample->add_flag("--all-processes", opt->allProcesses,
                     "Take system-wide stackshots; TARGET stays the report's target");
    sample->add_flag("--show-idle", opt->showIdle, "Also show idle work-queue threads and state changes of idle threads");
    sample->add_option("--folded", opt->folded, "Also write folded stacks (frame;frame;frame count) to FILE");
    sample->add_option("--locator-database", opt->locatorDatabase,
                       "Binary locator database to read and update (default: the system one)");
    sample->callback([opt, &ctx] { ctx.exitStatus = runSample(*opt); });
}
