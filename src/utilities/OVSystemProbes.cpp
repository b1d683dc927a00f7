/*
 * Answers small questions about processes, pids and timer states, some with a fixed value and
 * others through the kernel services or a job lookup. The pid question goes to one process-wide
 * exclusions object, created on first use from the configuration stored by then. Its first query
 * starts a detached thread that looks up two daemon pids, and waits for it a bounded time; later
 * queries just read the atomics. Configuration therefore has to come before the first pid
 * question.
 */
#include "utilities/OVSystemProbes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/OVKernelServices.h"

bool _is_alive(int32_t pid) { return OVKernel().isProcessAlive(pid); }

bool _audio_is_running(void) { return false; }

bool _CheckHaldenInternal(void) { return false; }

bool _IsTimerNormal(uint32_t state) { return state == 0 || state == 0xFF0001; }
bool _IsTimerLimited(uint32_t state) { return state == 0xFF0005 || state == 0xFF0006; }
bool _IsTimerCoalesced(uint32_t state) { return state == 0xFF0004; }

bool _copy_commerce_info_strings(const std::optional<std::string>& bundleLocation,
                                 std::optional<std::string>* storeItemID,
                                 std::optional<std::string>* installerVersionID) {
    if (!bundleLocation) return false;
    if (!storeItemID && !installerVersionID) return true;
    return false;  // no store-receipt service: no receipt for any bundle
}

// Shared with the lookup thread, which may outlive a timed-out wait (and the
// exclusions object itself).
struct OVDaemonPidExclusions::State {
    // Atomic because answers read the pids without taking the mutex, while a late lookup may still
    // be storing them.
    std::atomic<int32_t> pagingPid{-1};
    std::atomic<int32_t> notificationPid{-1};
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex. It means both lookups have ended, not that either found a pid.
    bool finished = false;
};

OVDaemonPidExclusions::OVDaemonPidExclusions(OVDaemonJobConfiguration configuration)
    : configuration_(std::move(configuration)), state_(std::make_shared<State>()) {}

void OVDaemonPidExclusions::resolveOnce() {
    // Concurrent first callers block here until the one running the body returns, so none of them
    // reads the pids before the wait is over.
    std::call_once(once_, [this] {
        if (!configuration_.lookup) return;
        auto state = state_;
        // Captures the state and a copy of the configuration instead of this, since the thread may
        // still run after the object is gone.
        auto lookup = [state, config = configuration_] {
            auto find = [&](const std::string& label, std::atomic<int32_t>& into) {
                if (label.empty()) return;
                // An exception that left the thread function would terminate the process.
                try {
                    if (std::optional<int32_t> pid = config.lookup(label)) into.store(*pid);
                } catch (...) {
                    // A failed lookup leaves the pid unknown.
                }
            };
            find(config.pagingDaemonLabel, state->pagingPid);
            find(config.notificationDaemonLabel, state->notificationPid);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        };
        try {
            std::thread(std::move(lookup)).detach();
        } catch (const std::system_error&) {
            return;  // no thread to be had: nothing is known, every pid is allowed
        }
        // After a time-out the answers go on with whatever is known; a late
        // lookup still fills in its pids when it ends.
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate covers a lookup that ends before the wait begins, as well as spurious
        // wake-ups.
        state->done.wait_for(lock, configuration_.wait, [&] { return state->finished; });
    });
}

bool OVDaemonPidExclusions::shouldSymbolicatePid(int32_t pid) {
    resolveOnce();
    return pid != state_->pagingPid.load() && pid != state_->notificationPid.load();
}

int32_t OVDaemonPidExclusions::pagingDaemonPid() {
    resolveOnce();
    return state_->pagingPid.load();
}

int32_t OVDaemonPidExclusions::notificationDaemonPid() {
    resolveOnce();
    return state_->notificationPid.load();
}

namespace {

struct ProcessExclusions {
    std::mutex mutex;
    OVDaemonJobConfiguration configuration;
    std::atomic<OVDaemonPidExclusions*> instance{nullptr};
};

ProcessExclusions& processExclusions() {
    // Deliberately never destroyed: a lookup thread may still be running at exit.
    static auto* p = new ProcessExclusions();
    return *p;
}

OVDaemonPidExclusions& sharedExclusions() {
    ProcessExclusions& p = processExclusions();
    // Pairs with the release store below: a thread that sees the pointer also sees the fully built
    // object.
    OVDaemonPidExclusions* e = p.instance.load(std::memory_order_acquire);
    if (e) return *e;
    std::lock_guard<std::mutex> lock(p.mutex);
    // Another thread may have created the object between the first load and the lock, hence the
    // second look.
    e = p.instance.load(std::memory_order_relaxed);
    if (!e) {
        e = new OVDaemonPidExclusions(p.configuration);
        p.instance.store(e, std::memory_order_release);
    }
    return *e;
}

}  // namespace

bool OVConfigureDaemonJobs(OVDaemonJobConfiguration configuration) {
    ProcessExclusions& p = processExclusions();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The instance copied the configuration when it was created, so a change now would go
    // unnoticed.
    if (p.instance.load(std::memory_order_relaxed)) return false;
    p.configuration = std::move(configuration);
    return true;
}

bool _ShouldSymbolicatePid(int32_t pid) { return sharedExclusions().shouldSymbolicatePid(pid); }
