// `orvane sample` end to end against the demo workload: the report's call
// trees, counts, Steps line and process header, folded stacks, interrupts
// and bad targets or options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OVTestFixtures.h"
#include "support/OVLiveFixture.h"
#include "support/OVTestSupport.h"
#include "support/OVToolRunner.h"

extern char** environ;

namespace {

// Under ThreadSanitizer the sampler's first stackshot alone can take longer
// than a second (and under AddressSanitizer on a busy machine nearly so), so
// the tests that sample for "a second" sample longer there.
#if defined(__SANITIZE_THREAD__)
constexpr int kSampleSeconds = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSampleSeconds = 3;
#else
constexpr int kSampleSeconds = 1;
#endif
const std::string kSampleDuration = std::to_string(kSampleSeconds);

// A path in a private directory made once per test program.
std::string OVTempPath(const std::string& name) {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-sample-XXXXXX";
        return std::string(mkdtemp(pattern.data()) ? pattern : "/tmp");
    }();
    return dir + "/" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The 1-based line of the first source line holding `text` after the line
// that holds `after`.
int sourceLine(const std::string& after, const std::string& text) {
    const auto source = lines(slurp(ORVANE_DEMO_SOURCE));
    size_t i = 0;
    while (i < source.size() && source[i].find(after) == std::string::npos) ++i;
    for (++i; i < source.size(); ++i)
        if (source[i].find(text) != std::string::npos) return static_cast<int>(i + 1);
    return -1;
}

uint64_t stepsCount(const std::string& report) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("Steps: +([0-9]+)"))) return 0;
    return std::stoull(m[1]);
}

// One thread block of a report: its header line and the lines under it.
struct ThreadBlock {
    uint64_t samples = 0;
    std::vector<std::string> body;
};

std::vector<ThreadBlock> threadBlocks(const std::string& report) {
    std::vector<ThreadBlock> blocks;
    const std::regex header("^  Thread 0x[0-9a-f]+ +([0-9]+) samples? ");
    for (const std::string& line : lines(report)) {
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            blocks.push_back({std::stoull(m[1]), {}});
        } else if (!blocks.empty()) {
            if (line.empty() || line.compare(0, 2, "  ") != 0) continue;
            blocks.back().body.push_back(line);
        }
    }
    return blocks;
}

// Sum of the counts of a block's outermost frames ("  N  frame ...").
uint64_t outermostCountSum(const ThreadBlock& block) {
    uint64_t sum = 0;
    const std::regex top("^  ([0-9]+) +[^ ]");
    for (const std::string& line : block.body) {
        std::smatch m;
        if (std::regex_search(line, m, top)) sum += std::stoull(m[1]);
    }
    return sum;
}

// Index of the first body line naming `function` at `file:line`, searching
// from `from`; -1 when none.
int findFrame(const ThreadBlock& block, size_t from, const std::string& function, int line = 0) {
    for (size_t i = from; i < block.body.size(); ++i) {
        const std::string& l = block.body[i];
        if (l.find(" " + function + " + ") == std::string::npos) continue;
        if (line > 0 && l.find("orvane_demo_workload.c:" + std::to_string(line) + ",") == std::string::npos) continue;
        return static_cast<int>(i);
    }
    return -1;
}

size_t indentOf(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '*')) ++i;
    return i;
}

class SampleCommand : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!OVPtraceAvailable(why)) GTEST_SKIP() << "no live stackshots here: " << why;
        auto started = OVLiveFixture::start(ORVANE_DEMO_WORKLOAD, {"--stdin", "--idle", "2"});
        ASSERT_TRUE(started) << "the demo workload did not start";
        demo_.emplace(std::move(*started));
        pid_ = std::to_string(demo_->pid());
    }
    std::optional<OVLiveFixture> demo_;
    std::string pid_;
    // The binary locator database of these runs: never the system one.
    std::string locator_ = OVTempPath("UUIDToBinaryLocations");
};

TEST_F(SampleCommand, ReportOfTheDemoWorkload) {
    const std::string folded = OVTempPath("folded.txt");
    const OVToolResult r = OVRunTool({"sample", pid_, "--locator-database", locator_, "-d", kSampleDuration, "-i", "10", "--folded", folded});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");  // standard error is no terminal: no progress
    const uint64_t steps = stepsCount(r.out);
    ASSERT_GE(steps, 5u) << r.out;  // the first sample is slow under the sanitizers
    EXPECT_LE(steps, 100u * kSampleSeconds + 1);
    EXPECT_NE(r.out.find("Steps:           " + std::to_string(steps) + " (10ms sampling interval"), std::string::npos);

    // Process header: path, user and CPU time of the demo.
    EXPECT_NE(r.out.find("Process:         orvane_demo_workload [" + pid_ + "]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Path:            " ORVANE_DEMO_WORKLOAD "\n"), std::string::npos);
    EXPECT_NE(r.out.find("UID:             " + std::to_string(getuid()) + "\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("CPU Time: +[0-9.]+s")));

    // Every thread lived through every sample, and its outermost counts add up.
    const auto blocks = threadBlocks(r.out);
    ASSERT_GE(blocks.size(), 5u) << r.out;  // main, worker, two idle threads, the watcher
    for (const ThreadBlock& b : blocks) {
        EXPECT_EQ(b.samples, steps);
        EXPECT_EQ(outermostCountSum(b), b.samples);
    }

    // The main thread: main -> demo_wait_for_results -> pthread_mutex_lock,
    // each at the line of its call, each one level deeper.
    const int callLine = sourceLine("int main(", "demo_wait_for_results();");
    const int lockLine = sourceLine("void demo_wait_for_results(void)", "pthread_mutex_lock");
    ASSERT_GT(callLine, 0);
    ASSERT_GT(lockLine, 0);
    const ThreadBlock* mainThread = nullptr;
    for (const ThreadBlock& b : blocks)
        if (findFrame(b, 0, "main", callLine) >= 0) mainThread = &b;
    ASSERT_TRUE(mainThread) << r.out;
    const int m = findFrame(*mainThread, 0, "main", callLine);
    const int w = findFrame(*mainThread, m, "demo_wait_for_results", lockLine);
    ASSERT_GT(w, m) << r.out;
    EXPECT_GT(indentOf(mainThread->body[w]), indentOf(mainThread->body[m]));
    const int l = findFrame(*mainThread, w, "pthread_mutex_lock");
    ASSERT_GT(l, w) << r.out;
    EXPECT_NE(mainThread->body[w].find(std::to_string(steps) + " "), std::string::npos);

    // The busy worker, and the idle threads waiting on their condition.
    bool worker = false, idle = false;
    for (const ThreadBlock& b : blocks) {
        const int s = findFrame(b, 0, "demo_worker_main");
        if (s >= 0 && findFrame(b, s, "demo_crunch_numbers") > s) worker = true;
        if (findFrame(b, 0, "demo_idle_until_work") >= 0) idle = true;
    }
    EXPECT_TRUE(worker) << r.out;
    EXPECT_TRUE(idle) << r.out;

    // Folded stacks: one line per stack, counts adding up to one per thread
    // and sample.
    uint64_t total = 0;
    bool mainStack = false;
    for (const std::string& line : lines(slurp(folded))) {
        const size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        total += std::stoull(line.substr(space + 1));
        EXPECT_EQ(line.rfind("orvane_demo_workload;", 0), 0u) << line;
        if (line.find(";main;demo_wait_for_results;pthread_mutex_lock") != std::string::npos) mainStack = true;
    }
    EXPECT_TRUE(mainStack);
    EXPECT_EQ(total, steps * blocks.size());
}

TEST_F(SampleCommand, MainThreadOnlyAndReportFile) {
    const std::string out = OVTempPath("report.txt");
    const OVToolResult r = OVRunTool({"sample", pid_, "--locator-database", locator_, "-d", "1", "-i", "20", "--main-thread-only", "-o", out});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string report = slurp(out);
    const auto blocks = threadBlocks(report);
    ASSERT_EQ(blocks.size(), 1u) << report;
    EXPECT_EQ(blocks[0].samples, stepsCount(report));
    EXPECT_GE(findFrame(blocks[0], 0, "demo_wait_for_results"), 0) << report;
}

TEST_F(SampleCommand, FallingBehindRecordsTheAchievedInterval) {
    // No stackshot of a live process takes less than 100 microseconds.
    const OVToolResult r = OVRunTool({"sample", pid_, "--locator-database", locator_, "-d", kSampleDuration, "-i", "0.1", "--main-thread-only"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Steps: +([0-9]+) \\(100us sampling interval, ([0-9.]+)ms achieved interval\\)")))
        << r.out.substr(0, 1500);
    const double steps = std::stod(m[1]), achievedMs = std::stod(m[2]);
    EXPECT_GT(achievedMs, 0.11);
    // The steps fit in the sampling time at the achieved interval.
    EXPECT_LE((steps - 1) * achievedMs, 1000 * kSampleSeconds * 1.2);
}

// Stackshots of every process stop every process for a moment, fixtures of
// other tests too: CTest runs this suite alone.
class SystemWideSampleCommand : public SampleCommand {};

TEST_F(SystemWideSampleCommand, AllProcessesNamesTheParent) {
    const OVToolResult r = OVRunTool({"sample", pid_, "--locator-database", locator_, "-d", "0.5", "-i", "200", "--all-processes"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The demo's parent is this test program, sampled with everything else.
    EXPECT_NE(r.out.find("\nParent:          orvane_sample_tests [" + std::to_string(getpid()) + "]\n"), std::string::npos)
        << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find("Command:         orvane_demo_workload\n"), std::string::npos);
    EXPECT_NE(r.out.find("PID:             " + pid_ + "\n"), std::string::npos);
}

// Starts the tool with its output in files and returns its pid.
pid_t spawnTool(const std::vector<std::string>& arguments, const std::string& out, const std::string& err) {
    std::string tool = OVToolPath();
    std::vector<std::string> args = arguments;
    std::vector<char*> argv{tool.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits (bounded) for the child; its exit status, or -1.
int waitBounded(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(SampleCommand, ProgressOnATerminal) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminals here";
    const std::string out = OVTempPath("progress.out");
    std::string tool = OVToolPath();
    std::vector<std::string> args = {"sample", pid_, "--locator-database", locator_, "-d", "0.5", "-o", out};
    std::vector<char*> argv{tool.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    std::string seen;
    char buf[512];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            seen.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the tool has closed the terminal
    }
    close(master);
    ASSERT_EQ(waitBounded(child, 30), 0) << seen;
    const uint64_t steps = stepsCount(slurp(out));
    EXPECT_NE(seen.find("Sampling process orvane_demo_workload [" + pid_ +
                        "] for 0.5 seconds with 10 ms of sampling interval\u2026"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\r" + std::to_string(steps) + " samples"), std::string::npos) << seen;
}

TEST_F(SampleCommand, InterruptStillPrintsTheReport) {
    const std::string out = OVTempPath("interrupted.out"), err = OVTempPath("interrupted.err");
    const pid_t tool = spawnTool({"sample", pid_, "--locator-database", locator_, "-d", "30", "-i", "10"}, out, err);
    ASSERT_GT(tool, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(tool, SIGINT);
    ASSERT_EQ(waitBounded(tool, 20), 0) << slurp(err);
    const std::string report = slurp(out);
    const uint64_t steps = stepsCount(report);
    EXPECT_GE(steps, 1u) << report;
    EXPECT_LT(steps, 500u);
    EXPECT_NE(report.find("Note:            Sampling was interrupted after " + std::to_string(steps) + " samples"),
              std::string::npos)
        << report;
    EXPECT_GE(findFrame(threadBlocks(report).at(0), 0, "demo_wait_for_results"), 0) << report;
}

TEST_F(SampleCommand, TargetThatExitsEndsSamplingWithTheReportSoFar) {
    const std::string out = OVTempPath("exited.out"), err = OVTempPath("exited.err");
    const pid_t tool = spawnTool({"sample", pid_, "--locator-database", locator_, "-d", "30", "-i", "10"}, out, err);
    ASSERT_GT(tool, 0);
    std::this_thread::sleep_for(std::chrono::seconds(kSampleSeconds));
    demo_->kill();
    ASSERT_EQ(waitBounded(tool, 20), 0) << slurp(err);
    const std::string report = slurp(out);
    const uint64_t steps = stepsCount(report);
    EXPECT_GE(steps, 1u) << report;
    EXPECT_NE(report.find("Note:            The process exited during sampling, after " + std::to_string(steps) +
                          " samples"),
              std::string::npos)
        << report;
}

TEST(SampleCommandErrors, BadTargetsAndOptionsGiveOneLineAndStatusOne) {
    const std::vector<std::vector<std::string>> cases = {
        {"sample"},
        {"sample", "999999999"},
        {"sample", "0"},
        {"sample", "no-process-has-this-name"},
        {"sample", "1", "-d", "0"},
        {"sample", "1", "-d", "ten"},
        {"sample", "1", "-i", "0"},
        {"sample", "1", "--bogus"},
        {"sample", "1", "-o", "/nonexistent-dir/report.txt"},
        {"sample", "1", "--folded", "/nonexistent-dir/folded.txt"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const OVToolResult r = OVRunTool(args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// Runs the tool as user `uid` (this process must be root to change user).
OVToolResult runToolAsUser(uid_t uid, const std::vector<std::string>& arguments) {
    OVToolResult result;
    const std::string out = OVTempPath("as-user.out"), err = OVTempPath("as-user.err");
    std::string tool = OVToolPath();
    std::vector<std::string> args = arguments;
    std::vector<char*> argv{tool.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    result.exitStatus = waitBounded(child, 30);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

TEST_F(SampleCommand, NoPermissionIsOneLineAndStatusOne) {
    // As root, sample the demo as another user; as anyone else, sample init.
    const OVToolResult r = getuid() == 0 ? runToolAsUser(65534, {"sample", pid_, "--locator-database", locator_, "-d", "0.2"})
                                         : OVRunTool({"sample", "1", "-d", "0.2"});
    if (r.exitStatus == 126 || r.exitStatus == 127)
        GTEST_SKIP() << "the built tool cannot be run as another user from this directory";
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no permission to sample process"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(SampleCommandErrors, AmbiguousNameListsTheCandidates) {
    std::string why;
    if (!OVPtraceAvailable(why)) GTEST_SKIP() << "cannot start fixtures here: " << why;
    auto a = OVLiveFixture::start(ORVANE_DEMO_WORKLOAD, {"--stdin", "--idle", "0"});
    auto b = OVLiveFixture::start(ORVANE_DEMO_WORKLOAD, {"--stdin", "--idle", "0"});
    ASSERT_TRUE(a && b);
    const OVToolResult r = OVRunTool({"sample", "orvane_demo_workload", "-d", "0.1"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(std::to_string(a->pid())), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(b->pid())), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

}  // namespace
