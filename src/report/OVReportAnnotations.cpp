/*
 * Gives each annotation query an empty answer: no callback runs, the mount count is 0, lists are
 * empty and the activity name is absent. Subclasses override the queries they can answer.
 */
#include "report/OVReportAnnotations.h"

void OVReportAnnotations::forEachMountBlockingThread(uint64_t, bool, double, double,
                                                     const std::function<void(const std::string&)>&) const
{
}

uint64_t OVReportAnnotations::forEachUnresponsiveMount(bool, double, double,
                                                       const std::function<void(const std::string&)>&) const
{
    return 0;
}

std::vector<OVReportBreadcrumb> OVReportAnnotations::breadcrumbsForProcess(int32_t, double, double) const
{
    return {};
}

std::vector<OVReportTraceMessage> OVReportAnnotations::messagesForThread(uint64_t, double, double) const
{
    return {};
}

std::optional<std::string> OVReportAnnotations::activityNameForId(uint64_t) const { return std::nullopt; }

const OVReportAnnotations& OVDefaultReportAnnotations()
{
    // Created on first use and not deleted, so the reference stays valid even while static
    // destructors run.
    static const OVReportAnnotations* none = new OVReportAnnotations();
    return *none;
}
