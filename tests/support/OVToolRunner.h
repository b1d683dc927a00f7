// Runs the built orvane command (no shell) and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct OVToolResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs OVToolPath() with `arguments`, stdin from /dev/null.
OVToolResult OVRunTool(const std::vector<std::string>& arguments);
