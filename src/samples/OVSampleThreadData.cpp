/*
 * Copies a thread record's facts into an object that samples can share, and keeps a reference to
 * the leaf of its stack. The stack itself is not stored: it is rebuilt on demand by walking parent
 * links from the leaf. Equality compares the leaf by pointer, which works because one process
 * instance gives equal stacks the same leaf. The subclass adds the powerstats flags, which the
 * base class reads through virtual calls when it compares or describes.
 */
#include "samples/OVSampleThreadData.h"

#include <cstdio>
#include <typeinfo>

#include "stackshot/OVStackshotThread.h"

// Nothing refers to the record afterwards; its facts are copied by value. A QoS of -1 is stored as
// 0xFFFFFFFF, and ioPassive_ holds the masked flag bit without normalising it to 0 or 1.
OVSampleThreadData::OVSampleThreadData(const OVStackshotThread& thread, std::shared_ptr<OVSampleFrame> leafFrame)
    : leafFrame_(std::move(leafFrame)),
      dispatchQueueId_(thread.dispatchQueueId()),
      waitEvent_(thread.waitEvent()),
      continuation_(thread.continuation()),
      userTimeInNs_(thread.userTime()),
      systemTimeInNs_(thread.systemTime()),
      threadId_(thread.threadId()),
      state_(thread.runState()),
      staticPriority_(thread.basePriority()),
      currentScheduledPriority_(thread.scheduledPriority()),
      schedulerFlags_(thread.schedulerFlags()),
      // The record's QoS is a signed byte; it is kept sign-extended.
      threadQos_(static_cast<uint32_t>(static_cast<int32_t>(thread.qos()))),
      ioTier_(thread.ioTier()),
      ioPassive_(static_cast<uint8_t>(thread.threadFlags() & kOVThreadFlagPassiveIO)),
      ss_flags_(thread.threadFlags()) {}

// Also accepts a microstackshot thread, but the object made here then reports no valid powerstats
// flags.
std::shared_ptr<OVSampleThreadData> OVSampleThreadData::initWithStackshotThread(
    const OVStackshotThread* thread, std::shared_ptr<OVSampleFrame> leafFrame) {
    if (!thread || !thread->thread_snap()) return nullptr;
    return std::make_shared<OVSampleThreadData>(*thread, std::move(leafFrame));
}

std::vector<OVSampleFrame*> OVSampleThreadData::stack() const {
    std::vector<OVSampleFrame*> frames;
    // For a leaf C under B under root A this collects C, B, A, and the caller gets A, B, C. The
    // pointers do not own their frames, so the caller must keep this object, or another owner of
    // the tree, alive while using them.
    for (OVSampleFrame* f = leafFrame_.get(); f; f = f->parentFrame()) frames.push_back(f);
    // Collected leaf first; the stack reads from the root.
    return std::vector<OVSampleFrame*>(frames.rbegin(), frames.rend());
}

bool OVSampleThreadData::operator==(const OVSampleThreadData& o) const {
    if (this == &o) return true;
    // The dynamic types are compared because a base object and a powerstats object can agree on
    // each shared field. The hash uses just the thread id and the leaf address, both compared
    // here, so equal objects hash alike; dropping either from this test would break that.
    return typeid(*this) == typeid(o) && waitEvent_ == o.waitEvent_ && continuation_ == o.continuation_ &&
           systemTimeInNs_ == o.systemTimeInNs_ && userTimeInNs_ == o.userTimeInNs_ && state_ == o.state_ &&
           staticPriority_ == o.staticPriority_ && currentScheduledPriority_ == o.currentScheduledPriority_ &&
           schedulerFlags_ == o.schedulerFlags_ && threadQos_ == o.threadQos_ && ioTier_ == o.ioTier_ &&
           ioPassive_ == o.ioPassive_ && ss_flags_ == o.ss_flags_ && threadId_ == o.threadId_ &&
           leafFrame_ == o.leafFrame_ && dispatchQueueId_ == o.dispatchQueueId_ &&
           hasValidPowerstatsFlags() == o.hasValidPowerstatsFlags() && powerstatsFlags() == o.powerstatsFlags();
}

std::string OVSampleThreadData::description() const {
    char text[96];
    // The virtual call picks the class name, so a powerstats object prints its own even through a
    // base reference.
    std::snprintf(text, sizeof text, "<%s: %p>",
                  hasValidPowerstatsFlags() ? "OVSamplePowerstatsThreadData" : "OVSampleThreadData",
                  static_cast<const void*>(this));
    return text;
}

OVSamplePowerstatsThreadData::OVSamplePowerstatsThreadData(const OVStackshotThread& thread,
                                                           std::shared_ptr<OVSampleFrame> leafFrame)
    : OVSampleThreadData(thread, std::move(leafFrame)), powerstatsFlags_(thread.powerstatsFlags()) {}

std::shared_ptr<OVSamplePowerstatsThreadData> OVSamplePowerstatsThreadData::initWithStackshotThread(
    const OVStackshotThread* thread, std::shared_ptr<OVSampleFrame> leafFrame) {
    // A thread from any other source is refused, so valid powerstats flags are not claimed for it.
    if (!thread || !thread->thread_snap() || !thread->isFromMicrostackshot()) return nullptr;
    return std::make_shared<OVSamplePowerstatsThreadData>(*thread, std::move(leafFrame));
}
