// Finds the separate debug file of a binary on local disk only: by build-id
// under .build-id trees (/usr/lib/debug by default) and in download-cache
// directories laid out as <dir>/<build-id hex>/debuginfo, then by the
// binary's .gnu_debuglink name next to it. Every candidate is checked to
// carry the binary's build-id before it is used.
//
// It also supplies the callback table every Dwfl of the library is created
// with: the default callbacks of libdwfl would download debug files on their
// own when DEBUGINFOD_URLS is set, ours never touch the network.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/OVLinuxElfFile.h"

#include <elfutils/libdwfl.h>

class OVLinuxDebugFileFinder {
public:
    static OVLinuxDebugFileFinder& shared();

    // Roots of .build-id trees, searched in order ("/usr/lib/debug" first by default).
    std::vector<std::string> buildIdDirectories() const;
    void setBuildIdDirectories(std::vector<std::string> dirs);

    // Download caches with one directory per build-id (<dir>/<hex>/debuginfo);
    // by default the debuginfod client cache of the user when it exists.
    std::vector<std::string> cacheDirectories() const;
    void setCacheDirectories(std::vector<std::string> dirs);

    // The debug file with this build-id, or absent.
    std::optional<std::string> debugFileForBuildId(const OVLinuxBuildId& buildId) const;

    // Every local file whose build-id begins with these 16 UUID bytes: the
    // .build-id trees name files by the full build-id, which a UUID alone
    // only abbreviates. Each result is verified.
    std::vector<std::string> debugFilesForUUID(const uint8_t uuid[16]) const;

    // Fills the callbacks for dwfl_begin: local ELF only, local debug files
    // only. `pathStorage` and `pathPointer` must live as long as the Dwfl.
    void fillDwflCallbacks(Dwfl_Callbacks& callbacks, std::string& pathStorage, char*& pathPointer) const;

private:
    OVLinuxDebugFileFinder();
    mutable std::mutex mutex_;
    std::vector<std::string> buildIdDirs_;
    std::vector<std::string> cacheDirs_;
};
