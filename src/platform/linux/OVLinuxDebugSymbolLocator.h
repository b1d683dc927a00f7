// Finds the separate debug file of a binary by its UUID, for binaries that
// are not (or no longer) on disk: first in the local .build-id trees and
// download caches of OVLinuxDebugFileFinder, then, only when the caller allows
// it, by running the download tool.
//
// The tool is run directly (posix_spawn, no shell, a fixed absolute path,
// the build-id as its only variable argument, checked to be hex), with a
// time limit after which it is killed. What it prints is only a candidate:
// the file must be a regular file with the binary's UUID before it is used.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class OVLinuxDebugSymbolLocator {
public:
    static OVLinuxDebugSymbolLocator& shared();

    // The download tool; "/usr/bin/debuginfod-find" by default.
    std::string downloadToolPath() const;
    void setDownloadToolPath(std::string path);
    // How long one run of the tool may take before it is killed (30 s).
    std::chrono::milliseconds downloadTimeout() const;
    void setDownloadTimeout(std::chrono::milliseconds timeout);

    // Remembers the full build-id of a UUID (a UUID holds only its first 16
    // bytes; the tool needs all of them).
    void noteBuildIdForUUID(const uint8_t uuid[16], const std::vector<uint8_t>& buildId);
    std::optional<std::vector<uint8_t>> buildIdForUUID(const uint8_t uuid[16]) const;

    // The debug file for the UUID on local disk, or absent.
    std::optional<std::string> localDebugFileForUUID(const uint8_t uuid[16]) const;
    // Runs the tool once for the UUID's build-id (the noted one, else the
    // UUID's 16 bytes with trailing zero bytes dropped) and returns the file
    // it fetched when that file carries the UUID. Absent when the tool is
    // missing, fails, times out or prints something unusable.
    std::optional<std::string> downloadDebugFileForUUID(const uint8_t uuid[16]) const;

private:
    OVLinuxDebugSymbolLocator() = default;
};
