// Subcommands of the orvane tool. Each registers itself on the top-level app
// and runs from its callback; the exit status is stored in `exitStatus`.
#pragma once

#include <CLI/CLI.hpp>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

void registerReportCommand(CLI::App& app, OVCommandContext& ctx);

// A raw stackshot buffer read from a file, with the file's modification time.
struct OVStackshotFile {
    std::vector<uint8_t> bytes;
    double modificationTime = 0;  // seconds since the reference date
};
// Reads `path` whole. On failure prints one line to standard error
// ("orvane: cannot read stackshot file PATH: REASON") and returns nothing.
std::optional<OVStackshotFile> OVReadStackshotFile(const std::string& path);

// Takes one live stackshot of TARGET (pid or name) or of every process and
// writes the raw buffer to `output` or standard output; returns the exit status.
// The binaries of the processes are recorded in the binary locator database
// (`locatorDatabase`, or the default one when empty) so later reports find them.
int OVTakeStackshotCommand(const std::string& target, bool all, const std::string& output,
                           const std::string& locatorDatabase);
