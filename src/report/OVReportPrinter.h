// The hang/CPU report outside the call trees: the date block and report
// header written once per report, the header of every process instance and
// its binary-images section, the footer, and the order of the sections.
//
// The aggregation classes' print overrides call these with the store's own
// trackers as annotations; tests and tools that hold other annotations (a
// table of mount states, breadcrumbs or trace messages) call them directly.
#pragma once

#include <cstdio>

class OVAggregatedProcessInstance;
class OVAggregatedTask;
class OVProcessInstanceAggregator;
class OVReportAnnotations;
class OVSampleAggregator;

// "Date/Time:", "OS Version:", "Architecture:", "Report Version:".
void OVPrintReportDateToStream(FILE* stream, const OVSampleAggregator& aggregator);
// The date block, target block, event, signature, thread, wakeups,
// duration, steps, hardware, fan speed, network mounts, header note and
// heaviest stack.
void OVPrintReportHeaderToStream(FILE* stream, OVProcessInstanceAggregator& aggregator,
                                 const OVReportAnnotations* annotations = nullptr);
// The kernel-extension list, when the store has one.
void OVPrintReportFooterToStream(FILE* stream, const OVProcessInstanceAggregator& aggregator);
// The whole report: folds the store first when nothing was folded yet, then
// header, every process instance in order (unless headerOnly) and footer.
void OVPrintReportToStream(FILE* stream, OVProcessInstanceAggregator& aggregator,
                           const OVReportAnnotations* annotations = nullptr);

// Whether the instance's stacks (and binary images) are printed: always,
// except third-party processes under omitThirdPartyProcessStacks, which keep
// them only when they are the target.
bool OVShouldDisplayStacks(const OVAggregatedProcessInstance& instance);
// The instance header, then (when its stacks are displayed) the stacks and
// the binary-images section in the order the options ask for.
void OVPrintProcessInstanceToStream(FILE* stream, OVAggregatedProcessInstance& instance,
                                    const OVReportAnnotations* annotations = nullptr);
void OVPrintProcessInstanceHeaderToStream(FILE* stream, OVAggregatedProcessInstance& instance,
                                          const OVReportAnnotations* annotations = nullptr);
// The images registered with the task so far, sorted by load address.
void OVPrintBinaryImagesToStream(FILE* stream, const OVAggregatedTask& task);
