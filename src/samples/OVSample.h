// One stackshot as the sample store keeps it: its times and at most one task
// data per pid.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class OVStackshot;
class OVSampleTaskData;

class OVSample {
public:
    // Takes the stackshot's Mach and wall times and starts with no tasks; a
    // null stackshot fails.
    static std::shared_ptr<OVSample> initWithStackshot(const OVStackshot* stackshot);
    OVSample(double machTimestamp, double wallTimestamp)
        : machTimestamp_(machTimestamp), wallTimestamp_(wallTimestamp) {}
    OVSample(const OVSample&) = delete;
    OVSample& operator=(const OVSample&) = delete;

    double machTimestamp() const { return machTimestamp_; }
    double wallTimestamp() const { return wallTimestamp_; }

    // Every task data of the sample (in ascending pid order, though callers
    // should not rely on an order).
    std::vector<std::shared_ptr<OVSampleTaskData>> sampleTasks() const;
    std::shared_ptr<OVSampleTaskData> sampleTaskForPid(int32_t pid) const;
    // Stores `task` under its pid, replacing an earlier task with that pid.
    // A null task is ignored.
    void addSampleTask(std::shared_ptr<OVSampleTaskData> task);

private:
    mutable std::mutex tasksLock_;
    std::map<int32_t, std::shared_ptr<OVSampleTaskData>> tasks_;
    double machTimestamp_;
    double wallTimestamp_;
};
