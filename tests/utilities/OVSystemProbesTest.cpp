/*
 * Tests the process, timer and daemon probes used when deciding what to symbolicate. The simple
 * probes are checked against fixed answers, while the daemon exclusions are tested both through
 * the process-wide function and through separate OVDaemonPidExclusions objects with their own
 * lookup callbacks. Those callbacks map a job label to a pid, and the last test holds one back
 * with promises to check the time limit.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>

#include "utilities/OVSystemProbes.h"

namespace {

TEST(OVSystemProbes, IsAlive) {
    EXPECT_TRUE(_is_alive(getpid()));
    EXPECT_FALSE(_is_alive(0));   // process groups, not processes
    EXPECT_FALSE(_is_alive(-1));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    if (child == 0) _exit(0);
    int status = 0;
    // An exited child keeps its pid as a zombie until it is waited for, so the reaping must come
    // before the check.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(_is_alive(child));
}

TEST(OVSystemProbes, TimerLatencyTiers) {
    // The three predicates never overlap in this table, and several states match none of them, so
    // "not normal" does not imply limited or coalesced.
    struct Case {
        uint32_t state;
        bool normal, limited, coalesced;
    } cases[] = {
        {0, true, false, false},         {0xFF0001, true, false, false}, {0xFF0002, false, false, false},
        {0xFF0003, false, false, false}, {0xFF0004, false, false, true}, {0xFF0005, false, true, false},
        {0xFF0006, false, true, false},  {0xFF0000, false, false, false}, {0xFF0007, false, false, false},
        {1, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_IsTimerNormal(c.state), c.normal) << std::hex << c.state;
        EXPECT_EQ(_IsTimerLimited(c.state), c.limited) << std::hex << c.state;
        EXPECT_EQ(_IsTimerCoalesced(c.state), c.coalesced) << std::hex << c.state;
    }
}

TEST(OVSystemProbes, NeutralAnswersOnLinux) {
    EXPECT_FALSE(_audio_is_running());
    EXPECT_FALSE(_CheckHaldenInternal());

    // The starting values show that a failed call writes neither output. With a path and no
    // outputs requested the call succeeds, since there is nothing to fetch.
    std::optional<std::string> item = "untouched", version;
    EXPECT_FALSE(_copy_commerce_info_strings(std::nullopt, &item, &version));
    EXPECT_TRUE(_copy_commerce_info_strings(std::string("/opt/app"), nullptr, nullptr));
    EXPECT_FALSE(_copy_commerce_info_strings(std::string("/opt/app"), &item, &version));
    EXPECT_EQ(item, "untouched");
    EXPECT_EQ(version, std::nullopt);
}

TEST(OVSystemProbes, ProcessWideExclusionsDefaultToNone) {
    EXPECT_TRUE(_ShouldSymbolicatePid(1));
    EXPECT_TRUE(_ShouldSymbolicatePid(12345));
    // Configuration after first use is refused.
    EXPECT_FALSE(OVConfigureDaemonJobs({"paging", "notify", [](const std::string&) { return 1; }}));
    EXPECT_TRUE(_ShouldSymbolicatePid(1));
}

TEST(OVSystemProbes, ExclusionsComeFromTheLookup) {
    std::map<std::string, int32_t> jobs = {{"org.example.pager", 17}, {"org.example.notifier", 23}};
    // The lookup captures calls and jobs by reference, so both are declared before exclusions and
    // outlive it.
    int calls = 0;
    OVDaemonPidExclusions exclusions({"org.example.pager", "org.example.notifier",
                                      [&](const std::string& label) -> std::optional<int32_t> {
                                          ++calls;
                                          auto it = jobs.find(label);
                                          if (it == jobs.end()) return std::nullopt;
                                          return it->second;
                                      }});
    EXPECT_FALSE(exclusions.shouldSymbolicatePid(17));
    EXPECT_FALSE(exclusions.shouldSymbolicatePid(23));
    EXPECT_TRUE(exclusions.shouldSymbolicatePid(18));
    EXPECT_EQ(exclusions.pagingDaemonPid(), 17);
    EXPECT_EQ(exclusions.notificationDaemonPid(), 23);
    EXPECT_EQ(calls, 2);  // looked up once
}

TEST(OVSystemProbes, MissingJobStaysUnknown) {
    OVDaemonPidExclusions exclusions(
        {"org.example.pager", "", [](const std::string&) -> std::optional<int32_t> { return std::nullopt; }});
    // -1 stands for an unknown pid and excludes no real process.
    EXPECT_EQ(exclusions.pagingDaemonPid(), -1);
    EXPECT_EQ(exclusions.notificationDaemonPid(), -1);
    EXPECT_TRUE(exclusions.shouldSymbolicatePid(17));
}

TEST(OVSystemProbes, SlowLookupIsWaitedForOnlyUntilTheTimeOut) {
    // The lookup holds its own copies of the future and the promise, so it does not depend on the
    // test's local variables while it runs late.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = finished->get_future().share();

    OVDaemonJobConfiguration config;
    config.pagingDaemonLabel = "pager";
    config.notificationDaemonLabel = "notifier";
    config.wait = std::chrono::milliseconds(50);
    config.lookup = [released, finished](const std::string& label) -> std::optional<int32_t> {
        if (label == "pager") return 31;
        released.wait();  // the notification daemon answers late
        // A promise can be set only once, so this relies on the notifier label being looked up a
        // single time.
        finished->set_value();
        return 32;
    };
    OVDaemonPidExclusions exclusions(config);
    // The pager's answer comes at once and must count even though the second lookup is still
    // blocked. Waiting without a limit would deadlock, because release is set only further down.
    EXPECT_FALSE(exclusions.shouldSymbolicatePid(31));
    EXPECT_TRUE(exclusions.shouldSymbolicatePid(32));  // not known within the wait

    release->set_value();
    // This returns just before the lookup does, so the pid may not be stored yet; hence the
    // polling below, bounded to 1000 rounds of at least 1 ms.
    done.wait();
    // The late answer is still recorded once the lookup ends.
    for (int i = 0; i < 1000 && exclusions.notificationDaemonPid() != 32; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(exclusions.notificationDaemonPid(), 32);
}

}  // namespace
