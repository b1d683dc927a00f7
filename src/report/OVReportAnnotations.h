// What the system trackers add to a hang/CPU report: network mounts that
// blocked threads or stopped answering, and activity breadcrumbs and trace
// messages. The report asks through this interface so that it prints the
// same whichever tracker recorded them (or a test's table).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class OVUUID;

struct OVReportBreadcrumb {
    double machTime = 0;
    uint64_t activityId = 0;
    std::optional<std::string> message;
};

struct OVReportTraceMessage {
    double machTime = 0;
    std::optional<std::string> message;
    uint64_t activityId = 0;
    uint64_t binaryOffset = 0;
    const OVUUID* binaryUuid = nullptr;
};

class OVReportAnnotations {
public:
    virtual ~OVReportAnnotations() = default;

    // Calls `fn` with each mount path that blocked the thread in [start, end].
    virtual void forEachMountBlockingThread(uint64_t threadId, bool sanitizedPaths, double start, double end,
                                            const std::function<void(const std::string&)>& fn) const;
    // Calls `fn` with each mount that was unresponsive in [start, end];
    // returns how many there were.
    virtual uint64_t forEachUnresponsiveMount(bool sanitizedPaths, double start, double end,
                                              const std::function<void(const std::string&)>& fn) const;
    // Breadcrumbs of the process in [start, end], in time order.
    virtual std::vector<OVReportBreadcrumb> breadcrumbsForProcess(int32_t pid, double start, double end) const;
    // Trace messages of the thread in [start, end], in time order.
    virtual std::vector<OVReportTraceMessage> messagesForThread(uint64_t threadId, double start, double end) const;
    virtual std::optional<std::string> activityNameForId(uint64_t activityId) const;
};

// The annotations a report uses when its caller gives none: the sample
// store's trackers. They record no mount states, breadcrumbs or messages on
// Linux yet, so this answers "none" to everything.
const OVReportAnnotations& OVDefaultReportAnnotations();
