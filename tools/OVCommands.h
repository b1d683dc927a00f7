// Subcommands of the orvane tool. Each registers itself on the top-level app
// and runs from its callback; the exit status is stored in `exitStatus`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

struct OVCommandContext {
    int exitStatus = 0;
};

void registerStackshotCommands(CLI::App& app, OVCommandContext& ctx);

// Takes one live stackshot of TARGET (pid or name) or of every process and
// writes the raw buffer to `output` or standard output; returns the exit status.
int OVTakeStackshotCommand(const std::string& target, bool all, const std::string& output);
