/*
 * Turns a task record into an immutable set of counters and tests a later record against it, so
 * that the caller can keep the old object.
 */
#include "samples/OVSampleTaskDataPrivateData.h"

#include "stackshot/OVStackshotTask.h"

std::shared_ptr<const OVSampleTaskDataPrivateData> OVSampleTaskDataPrivateData::initWithTaskSnapshot(
    const OVStackshotTask* task) {
    if (!task || !task->task_snap()) return nullptr;
    // Page-ins go before copy-on-write faults, as the constructor expects; both are int32_t, so a
    // swap would still compile.
    return std::make_shared<const OVSampleTaskDataPrivateData>(task->suspendCount(), task->taskSize(), task->faults(),
                                                               task->pageins(), task->cowFaults(), task->taskFlags(),
                                                               task->latencyQos());
}

bool OVSampleTaskDataPrivateData::correspondsToTaskSnapshot(const OVStackshotTask& task) const {
    // Each field is compared with the getter that filled it.
    return suspendCount_ == task.suspendCount() && taskSizeInPages_ == task.taskSize() &&
           numberOfPageFaults_ == task.faults() && numberOfPageIns_ == task.pageins() &&
           numberOfCopyOnWritePageFaults_ == task.cowFaults() && ss_flags_ == task.taskFlags() &&
           latencyQos_ == task.latencyQos();
}
