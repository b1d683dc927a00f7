// Small helpers shared by the stackshot reader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "stackshot/OVStackshot.h"
#include "support/OVStackshotBuilder.h"

// gtest's comparisons find this by argument-dependent lookup, so whole frame vectors can be passed
// to EXPECT_EQ.
inline bool operator==(const ov_stack_frame& a, const ov_stack_frame& b) {
    return a.address == b.address && a.isKernel == b.isKernel && a.is64bit == b.is64bit;
}

// gtest calls this to print a frame when a comparison fails. 64 characters are enough: a
// full-width address such as {0xffffffff81001000 kernel 64} takes 30 plus the terminator.
inline void PrintTo(const ov_stack_frame& f, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{%#llx %s%s}", static_cast<unsigned long long>(f.address),
                  f.isKernel ? "kernel" : "user", f.is64bit ? " 64" : " 32");
    *os << text;
}

inline ov_stack_frame userFrame(uint64_t address, bool is64 = true) { return {address, 0, uint8_t(is64)}; }
inline ov_stack_frame kernelFrame(uint64_t address, bool is64 = true) { return {address, 1, uint8_t(is64)}; }

// A wallTimestamp of 0.0 lets a microstackshot header supply the time; a nonzero one is kept as
// given.
inline std::shared_ptr<OVStackshot> wrapBytes(std::vector<uint8_t> bytes, double wallTimestamp = 1000.0) {
    return OVStackshot::initWithTraceData(std::move(bytes), 0.0, wallTimestamp);
}

inline std::vector<ov_stack_frame> framesOf(const OVStackshotThread& thread) {
    std::vector<ov_stack_frame> frames;
    thread.iterateFrames([&](const ov_stack_frame* f) { frames.push_back(*f); });
    return frames;
}

// What a full walk saw, copied out of the cursors.
struct OVWalkedThread {
    uint64_t threadId;
    std::vector<ov_stack_frame> frames;
};
struct OVWalkedTask {
    int32_t pid;
    std::vector<OVWalkedThread> threads;
};

// The walk reuses its cursors, so values are copied out during the callbacks. Thread callbacks run
// inside their task's callback, which is why tasks.back() is the task they belong to.
inline std::vector<OVWalkedTask> walkAll(const OVStackshot& stackshot) {
    std::vector<OVWalkedTask> tasks;
    stackshot.iterateTasks([&](const OVStackshotTask& task) {
        tasks.push_back({task.pid(), {}});
        task.iterateThreads([&](const OVStackshotThread& thread) {
            tasks.back().threads.push_back({thread.threadId(), framesOf(thread)});
        });
    });
    return tasks;
}

// The frames of the only thread of the only task in `bytes`.
inline std::vector<ov_stack_frame> framesOfOnlyThread(const std::vector<uint8_t>& bytes) {
    auto stackshot = wrapBytes(bytes);
    auto tasks = walkAll(*stackshot);
    // EXPECT followed by a return, because gtest's ASSERT macros return without a value and so
    // compile only in void functions.
    EXPECT_EQ(tasks.size(), 1u);
    if (tasks.size() != 1) return {};
    EXPECT_EQ(tasks[0].threads.size(), 1u);
    if (tasks[0].threads.size() != 1) return {};
    return tasks[0].threads[0].frames;
}
