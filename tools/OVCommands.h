// Subcommands of the orvane tool. Each registers itself on the top-level app
// and runs from its callback; the exit status is stored in `exitStatus`.
#pragma once

#include <CLI/CLI.hpp>

struct OVCommandContext {
    int exitStatus = 0;
};

void registerStackshotCommands(CLI::App& app, OVCommandContext& ctx);
