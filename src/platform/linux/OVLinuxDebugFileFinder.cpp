/*
 * Locates separate debug files by build-id, by UUID and, inside libdwfl's callback, by debuglink
 * name. The two directory lists are the only shared state; searches take copies under the mutex
 * and then touch the disk without holding it. File names only propose candidates in the build-id
 * and UUID searches: the id is read from the file itself before a path is returned.
 * fillDwflCallbacks connects the singleton to libdwfl, which then calls findLocalDebuginfo for
 * each module that needs debug information.
 */
#include "platform/linux/OVLinuxDebugFileFinder.h"

#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool fileHasBuildId(const std::string& path, const OVLinuxBuildId& buildId) {
    std::optional<OVLinuxBuildId> id = OVLinuxBuildIdOfFile(path);
    return id && *id == buildId;
}

bool fileHasUUID(const std::string& path, const uint8_t uuid[16]) {
    std::optional<OVLinuxBuildId> id = OVLinuxBuildIdOfFile(path);
    // The file's id is cut or zero-padded to 16 bytes first, so a 20-byte id matches on its first
    // 16 bytes and an 8-byte id must be followed by eight zero bytes in the UUID.
    return id && memcmp(OVLinuxUUIDBytesForBuildId(*id).data(), uuid, 16) == 0;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Compares device and inode, so two spellings, symbolic links or hard links of one file count as
// the same. If either path can't be examined the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The download cache of the user's debuginfod client, when it has one.
std::vector<std::string> defaultCacheDirectories() {
    std::string dir;
    // The first variable holding an absolute path wins; a relative or empty value falls through to
    // the next one. If the chosen directory does not exist, the later variables are not tried and
    // the list stays empty.
    if (const char* env = getenv("DEBUGINFOD_CACHE_PATH"); env && env[0] == '/') {
        dir = env;
    } else if (const char* xdg = getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        dir = std::string(xdg) + "/debuginfod_client";
    } else if (const char* home = getenv("HOME"); home && home[0] == '/') {
        dir = std::string(home) + "/.cache/debuginfod_client";
    }
    struct stat st;
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {dir};
    return {};
}

// find_elf: every module is reported with its descriptor, so nothing is ever
// searched for (the standard callback would fall back to downloading).
int findNoElf(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; }

// Ownership of both results goes to libdwfl, which frees the name with free(), hence strdup. On
// failure the name is left untouched and -1 means nothing was found.
int openFound(const std::string& path, char** debuginfoFileName) {
    int fd = OVLinuxOpenRegularFile(path.c_str());
    if (fd >= 0) *debuginfoFileName = strdup(path.c_str());
    return fd;
}

// find_debuginfo: by build-id in our directories, then by debuglink name next
// to the binary and below each debug root, every candidate verified by
// build-id when the binary has one.
int findLocalDebuginfo(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, const char* fileName,
                       const char* debuglinkFile, GElf_Word, char** debuginfoFileName) {
    OVLinuxDebugFileFinder& finder = OVLinuxDebugFileFinder::shared();
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int len = dwfl_module_build_id(mod, &bits, &vaddr);
    std::optional<OVLinuxBuildId> buildId;
    // The bits belong to the module, so they are copied. A length of zero or less leaves the id
    // absent, and only the debuglink search remains.
    if (len > 0 && bits) buildId = OVLinuxBuildId(bits, bits + len);
    if (buildId) {
        if (auto path = finder.debugFileForBuildId(*buildId)) return openFound(*path, debuginfoFileName);
    }
    // The link must be a bare file name because it is appended to directories, and the binary's
    // path must be absolute because its directory is also appended to the debug roots.
    if (!debuglinkFile || !*debuglinkFile || strchr(debuglinkFile, '/') || !fileName || fileName[0] != '/') return -1;
    std::string dir = directoryOf(fileName);
    std::vector<std::string> candidates = {dir + "/" + debuglinkFile, dir + "/.debug/" + debuglinkFile};
    // For /usr/bin/foo with link foo.debug the order is /usr/bin/foo.debug,
    // /usr/bin/.debug/foo.debug, then /usr/lib/debug/usr/bin/foo.debug.
    for (const std::string& root : finder.buildIdDirectories()) candidates.push_back(root + dir + "/" + debuglinkFile);
    for (const std::string& c : candidates) {
        // A link can carry the binary's own name. That file would pass the build-id check below,
        // so it has to be skipped by identity.
        if (sameFile(c, fileName)) continue;
        if (buildId && !fileHasBuildId(c, *buildId)) continue;
        int fd = openFound(c, debuginfoFileName);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

// The cache location is worked out once, when the singleton is first used. Later changes to the
// environment have no effect; setCacheDirectories is the way to change it.
OVLinuxDebugFileFinder::OVLinuxDebugFileFinder()
    : buildIdDirs_{"/usr/lib/debug"}, cacheDirs_(defaultCacheDirectories()) {}

OVLinuxDebugFileFinder& OVLinuxDebugFileFinder::shared() {
    static auto* finder = new OVLinuxDebugFileFinder();
    return *finder;
}

std::vector<std::string> OVLinuxDebugFileFinder::buildIdDirectories() const {
    // Returns a copy, so callers can loop over it and open files while another thread replaces the
    // list.
    std::lock_guard<std::mutex> lock(mutex_);
    return buildIdDirs_;
}

void OVLinuxDebugFileFinder::setBuildIdDirectories(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> lock(mutex_);
    buildIdDirs_ = std::move(dirs);
}

std::vector<std::string> OVLinuxDebugFileFinder::cacheDirectories() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cacheDirs_;
}

void OVLinuxDebugFileFinder::setCacheDirectories(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheDirs_ = std::move(dirs);
}

std::optional<std::string> OVLinuxDebugFileFinder::debugFileForBuildId(const OVLinuxBuildId& buildId) const {
    // The tree uses the first byte as directory and the rest as file name, so at least two bytes
    // are needed. Bytes ab cd ef give .build-id/ab/cdef.debug in a tree and abcdef/debuginfo in a
    // cache.
    if (buildId.size() < 2) return std::nullopt;
    std::string hex = OVLinuxBuildIdHex(buildId);
    for (const std::string& root : buildIdDirectories()) {
        std::string path = root + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
        if (fileHasBuildId(path, buildId)) return path;
    }
    for (const std::string& dir : cacheDirectories()) {
        std::string path = dir + "/" + hex + "/debuginfo";
        if (fileHasBuildId(path, buildId)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> OVLinuxDebugFileFinder::debugFilesForUUID(const uint8_t uuid[16]) const {
    std::vector<std::string> found;
    std::string hex = OVLinuxBuildIdHex(OVLinuxBuildId(uuid, uuid + 16));
    // A build-id shorter than 16 bytes is zero-padded in its UUID, so the file
    // name may be a prefix of the UUID text as well as an extension of it.
    auto nameMatches = [&](const std::string& name, size_t from) {
        std::string stem = name.substr(from);
        // Compares only the length both texts share after `from`. With a 20-byte id the name has
        // 40 digits and the first 32 decide; with an 8-byte id its 16 digits are compared with the
        // start of the UUID text.
        size_t n = std::min(stem.size(), hex.size() - from);
        return n > 0 && stem.compare(0, n, hex, from, n) == 0;
    };
    for (const std::string& root : buildIdDirectories()) {
        std::string dir = root + "/.build-id/" + hex.substr(0, 2);
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The six characters are the ".debug" suffix; a name consisting of nothing else has no
            // id digits and is skipped.
            if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".debug") != 0) continue;
            // The directory's two digits are put back in front so that positions line up with the
            // UUID text, and the comparison then starts after them.
            std::string stem = hex.substr(0, 2) + name.substr(0, name.size() - 6);
            if (!nameMatches(stem, 2)) continue;
            std::string path = dir + "/" + name;
            // A shared prefix is not proof, so the id inside the file decides. The same id found
            // under several roots gives several results, in root order.
            if (fileHasUUID(path, uuid)) found.push_back(path);
        }
        closedir(d);
    }
    for (const std::string& dir : cacheDirectories()) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The entries "." and ".." drop out here, the first by its length and the second
            // because it holds no hex digits.
            if (name.size() < 2 || !nameMatches(name, 0)) continue;
            std::string path = dir + "/" + name + "/debuginfo";
            if (fileHasUUID(path, uuid)) found.push_back(path);
        }
        closedir(d);
    }
    return found;
}

void OVLinuxDebugFileFinder::fillDwflCallbacks(Dwfl_Callbacks& callbacks, std::string& pathStorage,
                                               char*& pathPointer) const {
    // libdwfl searches on its own only for the alternate file of a dwz-packed
    // debug file; it then looks in debuginfo_path, so that names our roots.
    pathStorage.clear();
    for (const std::string& root : buildIdDirectories()) {
        if (!pathStorage.empty()) pathStorage.push_back(':');
        pathStorage += root;
    }
    // Taken only after the last append, since growing the string may move its buffer. The
    // callbacks keep the address of pathPointer, not a copy of it, so neither variable may be
    // moved or changed while the Dwfl is in use.
    pathPointer = pathStorage.data();
    callbacks = Dwfl_Callbacks{findNoElf, findLocalDebuginfo, dwfl_offline_section_address, &pathPointer};
}
