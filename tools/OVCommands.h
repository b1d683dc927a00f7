// Subcommands of the orvane tool. Each registers itself on the top-level app
// and runs from its callback; the exit status is stored in `exitStatus`.
#pragma once

#include <CLI/CLI.hpp>
#include <sys/types.h>

#include <string>

struct OVCommandContext {
    int exitStatus = 0;
};

void registerStackshotCommands(CLI::App& app, OVCommandContext& ctx);
void registerSymbolicateCommand(CLI::App& app, OVCommandContext& ctx);
void registerSampleCommand(CLI::App& app, OVCommandContext& ctx);

// Resolves TARGET, a pid or a process name, to one existing process. On
// failure prints one line on standard error (no such process, no process of
// that name, or the candidates of an ambiguous name) and returns false.
bool OVResolveTargetProcess(const std::string& target, pid_t& pid);

// Takes one live stackshot of TARGET (pid or name) or of every process and
// writes the raw buffer to `output` or standard output; returns the exit status.
int OVTakeStackshotCommand(const std::string& target, bool all, const std::string& output);
