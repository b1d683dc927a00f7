// The memory mappings of a live process, read from /proc/PID/maps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OVLinuxMapping {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    bool executable = false;
    uint64_t inode = 0;
    std::string device;  // "major:minor" as the kernel prints it
    std::string path;    // empty for anonymous memory; "[stack]" and the like kept as they are
    bool deleted = false;  // the file was replaced or removed since it was mapped
};

// Parses maps text; lines that do not have the expected shape are skipped.
std::vector<OVLinuxMapping> OVLinuxParseMaps(std::string_view text);

// Reads and parses /proc/PID/maps; absent when the process cannot be read
// (gone, or not ours to inspect).
std::optional<std::vector<OVLinuxMapping>> OVLinuxReadMaps(pid_t pid);

// Reads a small /proc or /sys file whole, refusing more than `limit` bytes.
std::optional<std::string> OVLinuxReadProcFile(const std::string& path, size_t limit = 64u << 20);
