// Printing the call trees of one thread/dispatch-queue aggregate: its header
// line, then either the timeline tree (samples in time order, each frame
// with the samples it stayed in place and their range, state changes as
// notes) or the counted tree (all samples merged, heaviest first). Also the
// one-line description of a frame, which registers the frame's binary image
// with the process instance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class OVAggregatedProcessInstance;
class OVAggregatedTask;
class OVAggregatedThreadAndDispatchQueue;
class OVReportAnnotations;
class OVSampleFrame;
class OVSymbolHandle;

// Description of an address: symbol + offset (binary + offset) [address].
// Registers the handle's image with `task`.
std::string OVCopyDescriptionForDisplayAddress(OVAggregatedTask& task, uint64_t displayAddress,
                                               uint64_t symbolicationAddress,
                                               const std::shared_ptr<const OVSymbolHandle>& handle,
                                               bool displayFrameAddress);
// Description of a frame of the aggregate's process at a timestamp index;
// kernel frames are looked up in the kernel's record at that index.
std::string OVCopyDescriptionForSampleFrame(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                            const OVSampleFrame& frame, uint64_t index);

// Descriptions of frames already described for one process instance. A
// frame's description does not depend on the sample it is described at:
// its handle comes from the store's cache by (pid, lookup address), the pid
// being the instance's own (0 for kernel frames), and the displayed base of
// an image is that of its first registration. So each frame node is
// described, and its image registered, once per print.
class OVFrameDescriptionCache {
public:
    const std::string& descriptionFor(const OVAggregatedThreadAndDispatchQueue& aggregate, const OVSampleFrame& frame,
                                      uint64_t index);
    // OVIsStackshotFrame, asked of the store once per frame node: the
    // handle it looks at is, like the description's, the store's cached
    // one for (pid, lookup address), which stays the same for the print.
    bool isStackshotFrame(const OVAggregatedThreadAndDispatchQueue& aggregate, const OVSampleFrame& frame,
                          uint64_t index);

private:
    struct Entry {
        std::string description;
        bool described = false;
        bool knownNotStackshotFrame = false;
    };
    Entry& entryFor(const OVAggregatedThreadAndDispatchQueue& aggregate, const OVSampleFrame& frame);

    // A direct-mapped table of recently used entries in front of the map:
    // a printed line's frame is most often found with one comparison.
    // Map nodes never move, so the entries' addresses stay good until the
    // map is cleared, and the table with it.
    struct RecentSlot {
        const OVSampleFrame* frame = nullptr;
        Entry* entry = nullptr;
    };
    static constexpr size_t kRecentSlots = 4096;

    const OVAggregatedProcessInstance* instance_ = nullptr;
    std::unordered_map<const OVSampleFrame*, Entry> entries_;
    std::unique_ptr<RecentSlot[]> recent_;
};

// Samples between run k - 1 (or the start) and run k.
uint64_t OVNumMissingSamplesBeforeContiguousThreadArrayIndex(const OVAggregatedThreadAndDispatchQueue& aggregate,
                                                             size_t k);
// "Thread not seen for 5 samples" and its forms; none when nothing is missing.
std::optional<std::string> OVCopyStringForMissingSamplesBeforeContiguousThreadArrayIndex(
    const OVAggregatedThreadAndDispatchQueue& aggregate, size_t k);

// The aggregate's header line and stacks; nothing without samples.
void OVPrintThreadAggregateToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                    const OVReportAnnotations* annotations = nullptr,
                                    OVFrameDescriptionCache* cache = nullptr);
void OVPrintThreadHeaderToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate);
// The counted tree when heavy stacks are asked for, non-runnable threads are
// hidden or the thread is a processor-idle thread; else the timeline tree.
void OVPrintThreadStackToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                const OVReportAnnotations* annotations = nullptr,
                                OVFrameDescriptionCache* cache = nullptr);
// The counted tree; with onlyPrintHeaviest only its heaviest path, flat.
void OVPrintHeavyStacksToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                bool onlyPrintHeaviest, OVFrameDescriptionCache* cache = nullptr);
void OVPrintTimelineStackToStream(FILE* stream, const OVAggregatedThreadAndDispatchQueue& aggregate,
                                  const OVReportAnnotations* annotations = nullptr,
                                  OVFrameDescriptionCache* cache = nullptr);

// Every aggregate of the instance (combined first) in order, leaving out
// idle work-queue threads unless they are to be displayed.
void OVPrintProcessStacksToStream(FILE* stream, OVAggregatedProcessInstance& instance,
                                  const OVReportAnnotations* annotations = nullptr);

// True when the kernel frame is the frame the stackshot interrupt left on
// the stack ("cpu_signal_handler"); learns its address once per aggregator.
bool OVIsStackshotFrame(const OVAggregatedThreadAndDispatchQueue& aggregate, const OVSampleFrame& frame,
                        uint64_t index);
