/*
 * Builds a sample from a stackshot's two timestamps and guards its pid-keyed map with one mutex,
 * so tasks can be added while other threads look them up. Callers get shared pointers, so a task
 * already handed out survives being replaced under its pid.
 */
#include "samples/OVSample.h"

#include "samples/OVSampleTaskData.h"
#include "stackshot/OVStackshot.h"

std::shared_ptr<OVSample> OVSample::initWithStackshot(const OVStackshot* stackshot) {
    if (!stackshot) return nullptr;
    return std::make_shared<OVSample>(stackshot->machTimestamp(), stackshot->wallTimestamp());
}

std::vector<std::shared_ptr<OVSampleTaskData>> OVSample::sampleTasks() const {
    std::lock_guard<std::mutex> guard(tasksLock_);
    std::vector<std::shared_ptr<OVSampleTaskData>> out;
    out.reserve(tasks_.size());
    for (const auto& [pid, task] : tasks_) out.push_back(task);
    return out;
}

std::shared_ptr<OVSampleTaskData> OVSample::sampleTaskForPid(int32_t pid) const {
    std::lock_guard<std::mutex> guard(tasksLock_);
    auto it = tasks_.find(pid);
    return it == tasks_.end() ? nullptr : it->second;
}

void OVSample::addSampleTask(std::shared_ptr<OVSampleTaskData> task) {
    if (!task) return;
    // Read before the lock is taken and before the move below empties `task`.
    int32_t pid = task->pid();
    std::lock_guard<std::mutex> guard(tasksLock_);
    tasks_[pid] = std::move(task);
}
