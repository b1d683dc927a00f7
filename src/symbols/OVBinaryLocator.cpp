/*
 * Keeps a persistent map from binary UUIDs to file paths, served to the whole process through one
 * reference-counted instance. Lookups and changes by UUID take `lock_` and load the plist database
 * on first use; a change stays in memory and is noted in `added_` or `removed_`. When the last
 * client lets go, `releaseShared` has `save` merge those notes into what the file holds by then
 * and replace it by rename. Locks nest in the order instance mutex, `lock_`, `configMutex`.
 */
#include "symbols/OVBinaryLocator.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/linux/OVLinuxFd.h"

namespace {

struct SharedState {
    std::mutex mutex;  // the serial "Shared Binary Locator Instance Lock"
    std::weak_ptr<OVBinaryLocator> instance;
    // Guards the two locations; taken last, after any other lock.
    std::mutex configMutex;
    std::string databaseLocation = kOVBinaryLocatorDatabaseLocation;
    std::string mountInfoLocation = "/proc/self/mountinfo";
};

SharedState& shared() {
    // Clients may still release the locator while static objects are being destroyed, and that
    // release needs the mutex in here.
    static auto* s = new SharedState();  // never destroyed
    return *s;
}

std::atomic<long> gWrites{0};

// 64 MiB (67,108,864 bytes), which also keeps the size within the 32-bit length passed to
// `plist_from_memory`.
constexpr size_t kMaxDatabaseSize = 64 << 20;

// Takes the number of continuation bytes, `n`, from the lead byte and then checks that each has
// the form 10xxxxxx. For C3 A9, C3 >> 5 is 6, so `n` is 1; A9 & C0 is 80, and `i` moves on by 2.
bool isValidUTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        // Paths are later handed on through `c_str()`, where an embedded NUL would cut them short.
        if (c == 0) return false;
        else if (c < 0x80) n = 0;
        else if ((c >> 5) == 6) n = 1;
        else if ((c >> 4) == 14) n = 2;
        else if ((c >> 3) == 30) n = 3;
        else return false;
        // The sequence needs `n` bytes after the lead byte; one cut off by the end of the string
        // is refused before `s[i + k]` could read beyond it.
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// A path as the database may hold it: absolute, valid text, no NUL.
bool acceptablePath(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.size() < 4096 && isValidUTF8(path);
}

// Reads the database at `path` into `out`; a missing or damaged file gives
// an empty dictionary. Non-string values and unusable keys or paths are skipped.
void readDatabase(int fd, std::map<const OVUUID*, std::string>& out) {
    struct stat st;
    // The callers open with O_NONBLOCK, so a FIFO at this path gets as far as this check and is
    // refused here instead of blocking the open.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxDatabaseSize)
        return;
    std::vector<char> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The file shrank or a read failed, and part of a plist must not be parsed as if it were the
    // whole.
    if (got != data.size()) return;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char* k = nullptr;
            plist_t v = nullptr;
            plist_dict_next_item(root, it, &k, &v);
            if (!k) break;
            const OVUUID* uuid = uuidForString(k);
            // The key is a copy that the caller owns, while `v` still belongs to `root` and must
            // not be freed here.
            free(k);
            if (!uuid || !v || plist_get_node_type(v) != PLIST_STRING) continue;
            char* s = nullptr;
            plist_get_string_val(v, &s);
            if (!s) continue;
            std::string path = s;
            free(s);
            if (acceptablePath(path)) out[uuid] = path;
        }
        free(it);
    }
    plist_free(root);
}

// "/a/b.plist" gives "/a", "/b.plist" gives "/", and a name without a slash gives ".".
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Mount-table fields: the mount point is field 5, the file system type
// follows the " - " separator. Octal escapes (\040) stand for spaces.
std::string unescapeMountField(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs the backslash and three more characters. For \040 the sum is 0 * 64 + 4 * 8 + 0 =
        // 32, a space. A first digit of at most 3 keeps the largest octal value, \377, at 255, so
        // it fits one byte.
        if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool isNetworkFileSystem(const std::string& type) {
    static const char* const kRemote[] = {"nfs",  "nfs4",      "cifs", "smb3", "smbfs",     "ncpfs", "afs",
                                          "9p",   "ceph",      "coda", "gfs2", "glusterfs", "lustre", "ocfs2",
                                          "davfs", "fuse.sshfs", "fuse.davfs2", "fuse.glusterfs", "fuse.s3fs"};
    for (const char* r : kRemote)
        if (type == r) return true;
    return false;
}

// A match must end at a path component: "/home" covers "/home" and "/home/a" but not "/homework".
// The root is handled apart because the character after its slash is not another slash.
bool mountPointCovers(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return true;
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

OVBinaryLocator::OVBinaryLocator() { throw std::logic_error("You must call getRetainedSharedBinaryLocator"); }

// The location is fixed for the life of the instance, so a later `setDatabaseLocation` takes
// effect with the next instance, and `save` writes to the same path that was loaded.
OVBinaryLocator::OVBinaryLocator(Token, std::string location) : location_(std::move(location)) {}

std::shared_ptr<OVBinaryLocator> OVBinaryLocator::getRetainedSharedBinaryLocator() {
    SharedState& s = shared();
    std::lock_guard guard(s.mutex);
    std::shared_ptr<OVBinaryLocator> instance = s.instance.lock();
    if (!instance) {
        // The shared pointer's own count is the client count: the deleter
        // runs at the release by the last client.
        instance = std::shared_ptr<OVBinaryLocator>(new OVBinaryLocator(Token{}, databaseLocation()), &OVBinaryLocator::releaseShared);
        s.instance = instance;
    }
    return instance;
}

void OVBinaryLocator::releaseShared(OVBinaryLocator* locator) {
    // Saved under the instance lock, so a new first client waits for the
    // file before loading it.
    SharedState& s = shared();
    std::lock_guard guard(s.mutex);
    if (locator->isDirty()) locator->save();
    delete locator;
}

long OVBinaryLocator::sharedClientCount() {
    SharedState& s = shared();
    std::lock_guard guard(s.mutex);
    std::shared_ptr<OVBinaryLocator> instance = s.instance.lock();
    // One reference is the temporary just taken.
    return instance ? instance.use_count() - 1 : 0;
}

std::string OVBinaryLocator::databaseLocation() {
    std::lock_guard guard(shared().configMutex);
    return shared().databaseLocation;
}

void OVBinaryLocator::setDatabaseLocation(std::string path) {
    std::lock_guard guard(shared().configMutex);
    shared().databaseLocation = std::move(path);
}

void OVBinaryLocator::setMountInfoLocation(std::string path) {
    std::lock_guard guard(shared().configMutex);
    shared().mountInfoLocation = std::move(path);
}

long OVBinaryLocator::databaseWriteCount() { return gWrites.load(); }

// Finds the mount that holds `path` and tests its type. With "/" on ext4 and "/mnt/share" on nfs,
// "/mnt/share/app" matches both, the longer point wins, and the result is false. An unreadable
// table or a path without a match also counts as not local.
bool OVBinaryLocator::pathIsOnLocalVolume(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::string table;
    {
        std::lock_guard guard(shared().configMutex);
        table = shared().mountInfoLocation;
    }
    std::ifstream in(table);
    if (!in) return false;
    std::string line, bestPoint, bestType;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (!(fields >> id >> parent >> devno >> root >> point)) continue;
        // The number of optional fields before the separator varies, so the type is found from the
        // separator and not by counting fields.
        size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream rest(line.substr(sep + 3));
        std::string type;
        if (!(rest >> type)) continue;
        point = unescapeMountField(point);
        // The last matching mount of the longest mount point is the visible one.
        if (mountPointCovers(point, path) && (!found || point.size() >= bestPoint.size())) {
            bestPoint = point;
            bestType = type;
            found = true;
        }
    }
    return found && !isNetworkFileSystem(bestType);
}

void OVBinaryLocator::loadIfNeeded() {
    if (loaded_) return;
    // Set before the open, so a missing or damaged file is not tried again by this instance.
    loaded_ = true;
    int fd = open(location_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    std::map<const OVUUID*, std::string> onDisk;
    readDatabase(fd, onDisk);
    close(fd);
    for (auto& [uuid, path] : onDisk) mappings_.emplace(uuid, std::move(path));
}

std::optional<std::string> OVBinaryLocator::urlForUUID(const OVUUID* uuid) {
    if (!uuid) return std::nullopt;
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = mappings_.find(uuid);
    if (it == mappings_.end()) return std::nullopt;
    return it->second;
}

// The first entry for a UUID wins. A refused path is remembered as an empty entry, so later calls
// for that UUID return false without reading the mount table again; `urlForUUID` reports such an
// entry as not found.
bool OVBinaryLocator::addURL(const std::string& path, const OVUUID* uuid) {
    if (!uuid) return false;
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (mappings_.count(uuid)) return false;
    if (acceptablePath(path) && pathIsOnLocalVolume(path)) {
        mappings_[uuid] = path;
        added_.insert(uuid);
        // A UUID is in at most one of `added_` and `removed_`, so the latest change alone decides
        // what `save` does with it.
        removed_.erase(uuid);
        dirty_ = true;
        return true;
    }
    mappings_[uuid] = std::nullopt;
    return false;
}

bool OVBinaryLocator::addURLForKRSymbolOwner(const OVSymOwnerRef& owner) {
    if (!owner) return false;
    std::optional<std::array<uint8_t, 16>> bytes = owner->uuidBytes();
    std::optional<std::string> path = owner->path();
    if (!bytes || !path || path->empty() || (*path)[0] != '/') return false;
    const OVUUID* uuid = uuidForBytes(bytes->data());
    if (urlForUUID(uuid)) return false;
    // `addURL` checks again under the lock, so an entry made by another thread since the lookup is
    // not overwritten.
    return addURL(*path, uuid);
}

bool OVBinaryLocator::removeURLForUUID(const OVUUID* uuid) {
    if (!uuid) return false;
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = mappings_.find(uuid);
    if (it == mappings_.end() || !it->second) return false;
    mappings_.erase(it);
    added_.erase(uuid);
    removed_.insert(uuid);
    dirty_ = true;
    return true;
}

bool OVBinaryLocator::locationIsStaleForUUID(const std::string& path, const OVUUID* uuid) {
    if (!uuid) return false;
    struct stat st;
    // Only errors that show the path leads to no file make it stale. Others, such as a denied
    // directory, prove nothing, so the location is kept.
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    if (!S_ISREG(st.st_mode)) return true;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;  // permission, descriptors: try again next time
    close(fd);
    bool matches = false;
    int made = OVSymbolication().createSymbolicatorsForPath(path, [&](const OVSymbolicatorRef& s) {
        if (s && s->ownerForUUID(uuid->bytes().data())) matches = true;
    });
    (void)made;
    // Readable, yet no binary with this UUID in it: another file now.
    return !matches;
}

bool OVBinaryLocator::isDirty() {
    std::lock_guard guard(lock_);
    return dirty_;
}

bool OVBinaryLocator::save() {
    std::lock_guard guard(lock_);
    const std::string& location = location_;
    const std::string dir = directoryOf(location);
    // Creates the last directory level when missing; owner-writable only.
    mkdir(dir.c_str(), 0755);
    // The lock sits on a file of its own because the rename below replaces the database file, and
    // a lock on the old one would not hold off a process that opens the new one.
    const std::string lockPath = location + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd < 0) return false;
    while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }

    // What other processes saved meanwhile, then this instance's changes.
    std::map<const OVUUID*, std::string> merged;
    if (int fd = open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); fd >= 0) {
        readDatabase(fd, merged);
        close(fd);
    }
    for (const OVUUID* uuid : removed_) merged.erase(uuid);
    // Entries that were only loaded are not written back, so a removal saved by another process
    // stays in force. Refused paths never enter `added_` and thus never reach the file.
    for (const OVUUID* uuid : added_) {
        auto it = mappings_.find(uuid);
        if (it != mappings_.end() && it->second) merged[uuid] = *it->second;
    }

    plist_t root = plist_new_dict();
    for (const auto& [uuid, path] : merged) plist_dict_set_item(root, uuid->string().c_str(), plist_new_string(path.c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);

    bool ok = false;
    // The temporary file lies beside the database, so the rename stays within one directory and
    // readers see either the old file or the complete new one.
    std::string temp = location + ".XXXXXX";
    std::vector<char> tempName(temp.begin(), temp.end());
    tempName.push_back('\0');
    int fd = xml ? mkostemp(tempName.data(), O_CLOEXEC) : -1;
    if (fd >= 0) {
        // `mkostemp` creates the file with mode 0600, hence the `fchmod`. The `fsync` comes before
        // the rename so that the new name does not point to data not yet on disk.
        ok = fchmod(fd, 0644) == 0 && OVLinuxWriteAll(fd, xml, length) && fsync(fd) == 0;
        // `close` stands first so that the descriptor is closed even when an earlier step failed.
        ok = close(fd) == 0 && ok;
        if (ok) ok = rename(tempName.data(), location.c_str()) == 0;
        if (!ok) unlink(tempName.data());
    }
    if (xml) free(xml);
    close(lockFd);  // releases the lock
    // After a failure the dirty flag and both sets stay as they are, so a later `save` can apply
    // the same changes again.
    if (ok) {
        ++gWrites;
        dirty_ = false;
        added_.clear();
        removed_.clear();
    }
    return ok;
}
