// Small questions about the running system: is a process alive, may a pid be
// symbolicated, is audio playing, is this an internal build, what are a
// bundle's store identifiers, and what a thread's timer latency tier means.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

extern "C" {

// True when a null signal can be delivered to the process.
bool _is_alive(int32_t pid);

// False for the pids of the system's paging daemon and notification daemon,
// true for every other pid. See OVDaemonPidExclusions.
bool _ShouldSymbolicatePid(int32_t pid);

// Whether audio is playing. Linux has no kernel setting that tells, so the
// answer is the neutral one: false.
bool _audio_is_running(void);

// Whether the system is, or recently was, an internal build. Linux has no
// such notion: false.
bool _CheckHaldenInternal(void);

// Timer latency tiers as the kernel reports them: 0 = not set,
// 0xFF0001 to 0xFF0006 = tiers 0 to 5.
bool _IsTimerNormal(uint32_t state);     // 0 and tier 0
bool _IsTimerLimited(uint32_t state);    // tiers 4 and 5
bool _IsTimerCoalesced(uint32_t state);  // tier 3

}

// Store identifiers of an application bundle: the store item identifier and
// the installer version identifier. False for an absent bundle location;
// true without work when both out pointers are null. Linux has no
// store-receipt service, so for any other call there is no receipt and the
// answer is false with the out values untouched.
bool _copy_commerce_info_strings(const std::optional<std::string>& bundleLocation,
                                 std::optional<std::string>* storeItemID,
                                 std::optional<std::string>* installerVersionID);

// The job-management lookup behind _ShouldSymbolicatePid: given a job label,
// the job's pid, or nothing when it is not found. It may block; it runs on a
// background thread and is waited for at most `wait`.
using OVJobPidLookup = std::function<std::optional<int32_t>(const std::string& label)>;

struct OVDaemonJobConfiguration {
    // Job labels of the paging daemon and of the notification daemon; an
    // empty label is not looked up.
    std::string pagingDaemonLabel;
    std::string notificationDaemonLabel;
    // Empty: there is no job-management service, nothing is looked up and
    // every pid may be symbolicated.
    OVJobPidLookup lookup;
    std::chrono::milliseconds wait{10000};
};

// The pids that must not be symbolicated, found once on first use. Both
// start as -1 and a pid not found (or not found in time) stays -1.
class OVDaemonPidExclusions {
public:
    explicit OVDaemonPidExclusions(OVDaemonJobConfiguration configuration);
    OVDaemonPidExclusions(const OVDaemonPidExclusions&) = delete;
    OVDaemonPidExclusions& operator=(const OVDaemonPidExclusions&) = delete;

    // False exactly when pid equals either daemon pid. The first call runs
    // the lookup and waits for it at most the configured time.
    bool shouldSymbolicatePid(int32_t pid);

    int32_t pagingDaemonPid();
    int32_t notificationDaemonPid();

private:
    void resolveOnce();

    struct State;
    OVDaemonJobConfiguration configuration_;
    std::once_flag once_;
    std::shared_ptr<State> state_;
};

// Configures the process-wide exclusions that _ShouldSymbolicatePid uses.
// Takes effect only before its first call; returns false afterwards. By
// default nothing is configured, so every pid is symbolicated.
bool OVConfigureDaemonJobs(OVDaemonJobConfiguration configuration);
