// How the report reads a few facts of task records that need more than one
// accessor: the task name text and the donating-pid set.
#pragma once

#include "samples/OVSampleTaskData.h"

#include <cstdio>
#include <set>
#include <string>

using OVTaskDonatingPids = std::set<int32_t>;

// The record's donating pids, or null; two records with the same set object
// return the same pointer.
inline const OVTaskDonatingPids* OVTaskDonatingPidsOf(const OVSampleTaskData& task)
{
    return task.donatingPids().get();
}

// "name (bundle) [pid]", "UNKNOWN" standing for an absent (empty) name.
std::string OVTaskNameText(const OVSampleTaskData& task);
// The same written to a stream; returns the characters written.
int fprintf_sample_task_name(FILE* stream, const OVSampleTaskData& task);
