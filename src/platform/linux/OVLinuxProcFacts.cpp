/*
 * Reads and parses the /proc records that describe processes, threads and memory mappings. Two
 * readers feed the parsers: OVLinuxReadBoundedFile opens the file each time, while
 * OVLinuxReadProcRecord borrows an open descriptor from a shared cache and returns it after a good
 * read. The parsers work on text alone, so they can run without a live process. A missing or
 * malformed record gives nullopt or an empty list, and a bad line in a maps listing is skipped by
 * itself.
 */
#include "platform/linux/OVLinuxProcFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/linux/OVLinuxFd.h"

namespace {

constexpr size_t kStatMaxBytes = 4096;
constexpr size_t kSmallFileMaxBytes = 512;
constexpr uint64_t kPFKthread = 0x00200000;

// Parses a decimal token of a space-separated line; advances `p`.
template <typename T>
bool nextNumber(const char*& p, const char* end, T& value) {
    while (p < end && *p == ' ') ++p;
    if (p >= end) return false;
    auto [next, ec] = std::from_chars(p, end, value);
    // On failure `value` is unchanged and `p` has moved past the spaces at most, so the caller can
    // tell that nothing was consumed.
    if (ec != std::errc()) return false;
    p = next;
    return true;
}

bool skipToken(const char*& p, const char* end) {
    while (p < end && *p == ' ') ++p;
    if (p >= end) return false;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    // At a newline this returns true without moving. skipTo can therefore count past the last
    // field of a short line, and the number read that follows is what fails.
    return true;
}

std::vector<pid_t> listNumericEntries(const char* path) {
    std::vector<pid_t> ids;
    DIR* dir = opendir(path);
    if (!dir) return ids;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        size_t len = strlen(name);
        pid_t id = 0;
        auto [next, ec] = std::from_chars(name, name + len, id);
        // The whole name must be a positive number, which leaves out entries such as "self" or
        // "1a".
        if (ec == std::errc() && next == name + len && id > 0) ids.push_back(id);
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void taskPath(char* out, size_t size, pid_t pid, pid_t tid, const char* leaf) {
    // A tid of 0 or less selects the record of the whole process instead of one thread.
    if (tid > 0)
        snprintf(out, size, "/proc/%d/task/%d/%s", pid, tid, leaf);
    else
        snprintf(out, size, "/proc/%d/%s", pid, leaf);
}

}  // namespace

namespace {

// Reads from offset 0 of an open file (pread, so a cached descriptor can be
// read again: /proc regenerates a record when read from its start).
bool readWhole(int fd, size_t maxBytes, std::string& out, bool stopAtShortRead) {
    out.clear();
    // /proc files report size 0, so read in chunks until EOF or the bound.
    size_t chunk = std::min<size_t>(maxBytes, 4096);
    while (out.size() < maxBytes) {
        size_t old = out.size();
        // Never asks for more than the bound has left, so a longer file is cut at maxBytes and
        // still counts as success.
        size_t want = std::min(chunk, maxBytes - old);
        out.resize(old + want);
        ssize_t n;
        do {
            // Retried when a signal interrupts it, so a passing signal does not look like a failed
            // read.
            n = pread(fd, out.data() + old, want, static_cast<off_t>(old));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            out.clear();
            return false;
        }
        // The string was grown to the requested size before the read; this trims it to the bytes
        // that arrived.
        out.resize(old + static_cast<size_t>(n));
        // A short read may end a small record and saves one more call. For large listings it must
        // not, since /proc can return less than asked for well before the end.
        if (n == 0 || (stopAtShortRead && static_cast<size_t>(n) < want)) break;
        // The request grows 4096, 8192, and so on up to 65536, to read large files in fewer calls.
        if (chunk < 65536) chunk *= 2;
    }
    return true;
}

// Open descriptors of recently read /proc records, so that repeated
// stackshots of one process read each thread's stat, schedstat and stack
// without an open and a close per file each time. A descriptor is taken out
// of the cache while it is read, so no other thread can close it meanwhile.
// A descriptor whose thread has gone fails to read (or reads nothing) and is
// replaced by a fresh open of the path, which then names whoever holds the
// id now.
class ProcRecordFdCache {
public:
    static ProcRecordFdCache& shared() {
        static ProcRecordFdCache* cache = new ProcRecordFdCache;  // never destroyed: used until exit
        return *cache;
    }

    // Moves the descriptor out and removes its entry, so the caller owns it alone. A miss gives an
    // empty OVLinuxFd.
    OVLinuxFd take(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return OVLinuxFd();
        OVLinuxFd fd = std::move(it->second.fd);
        entries_.erase(it);
        return fd;
    }

    void give(const std::string& path, OVLinuxFd fd) {
        std::lock_guard lock(mutex_);
        if (entries_.count(path)) return;  // another reader put one back first; ours closes
        // When full, a linear scan finds the entry with the smallest lastUse and drops it to make
        // room.
        if (entries_.size() >= kCapacity) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.lastUse < oldest->second.lastUse) oldest = it;
            entries_.erase(oldest);
        }
        // The clock is a plain counter, not time: it steps at each insertion, so a larger value
        // means put back more recently.
        entries_.emplace(path, Entry{std::move(fd), ++clock_});
    }

private:
    static constexpr size_t kCapacity = 384;
    struct Entry {
        OVLinuxFd fd;
        uint64_t lastUse;
    };
    // Guards the map and the counter only; the file reads happen outside the lock.
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    uint64_t clock_ = 0;
};

}  // namespace

bool OVLinuxReadBoundedFile(const char* path, size_t maxBytes, std::string& out) {
    out.clear();
    OVLinuxFd fd(OVLinuxOpen(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return readWhole(fd.get(), maxBytes, out, false);
}

bool OVLinuxReadProcRecord(const char* path, size_t maxBytes, std::string& out) {
    out.clear();
    ProcRecordFdCache& cache = ProcRecordFdCache::shared();
    std::string key(path);
    if (OVLinuxFd fd = cache.take(key)) {
        // An empty result counts as a stale descriptor here. It is not given back, and the code
        // falls through to a fresh open.
        if (readWhole(fd.get(), maxBytes, out, true) && !out.empty()) {
            cache.give(key, std::move(fd));
            return true;
        }
    }
    OVLinuxFd fd(OVLinuxOpen(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // After a fresh open an empty record is accepted as success, unlike on the cached path above.
    if (!readWhole(fd.get(), maxBytes, out, true)) return false;
    cache.give(key, std::move(fd));
    return true;
}

std::optional<OVLinuxStat> OVLinuxParseStat(const std::string& text) {
    size_t open = text.find('(');
    // The name may itself contain spaces and parentheses, so it runs from the first '(' to the
    // last ')'. "42 (a) b) S 1" gives the name "a) b", state 'S' and parent 1.
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    OVLinuxStat st;
    st.comm = text.substr(open + 1, close - open - 1);
    const char* p = text.data() + close + 1;
    const char* end = text.data() + text.size();
    while (p < end && *p == ' ') ++p;
    if (p >= end) return std::nullopt;
    st.state = *p++;
    // Fields 4 onwards, numbered as in proc(5).
    int field = 4;
    // `field` is the number of the next unread field and advances only when a number was read,
    // which keeps skipTo's counting right.
    auto take = [&](auto& value) { return nextNumber(p, end, value) && (++field, true); };
    auto skipTo = [&](int wanted) {
        while (field < wanted) {
            if (!skipToken(p, end)) return false;
            ++field;
        }
        return true;
    };
    if (!take(st.ppid)) return std::nullopt;
    // After the parent id `field` is 5, so fields 5 to 8 are skipped, 9 and 10 are read, 11 is
    // skipped and 12 is read. The reads must stay in ascending order, as there is no way back.
    if (!skipTo(9) || !take(st.flags) || !take(st.minorFaults) || !skipTo(12) || !take(st.majorFaults)) return std::nullopt;
    if (!skipTo(14) || !take(st.userTicks) || !take(st.systemTicks)) return std::nullopt;
    if (!skipTo(18) || !take(st.priority) || !take(st.nice) || !take(st.threadCount)) return std::nullopt;
    if (!skipTo(22) || !take(st.startTime) || !skipTo(24) || !take(st.residentPages)) return std::nullopt;
    // Old kernels end earlier; real-time fields then stay 0.
    if (skipTo(40)) {
        // The policy follows directly as field 41, so it is tried only if field 40 was read.
        if (take(st.rtPriority)) take(st.policy);
    }
    return st;
}

std::optional<OVLinuxStat> OVLinuxReadStat(pid_t pid, pid_t tid) {
    char path[64];
    taskPath(path, sizeof path, pid, tid, "stat");
    std::string text;
    if (!OVLinuxReadProcRecord(path, kStatMaxBytes, text)) return std::nullopt;
    return OVLinuxParseStat(text);
}

std::optional<uint64_t> OVLinuxReadScheduledNanoseconds(pid_t pid, pid_t tid) {
    char path[64];
    taskPath(path, sizeof path, pid, tid, "schedstat");
    std::string text;
    if (!OVLinuxReadProcRecord(path, kSmallFileMaxBytes, text)) return std::nullopt;
    uint64_t ns = 0;
    const char* p = text.data();
    // Only the first number of the record is used: "5000 70 3" gives 5000.
    if (!nextNumber(p, text.data() + text.size(), ns)) return std::nullopt;
    return ns;
}

std::optional<std::string> OVLinuxReadThreadName(pid_t pid, pid_t tid) {
    char path[64];
    taskPath(path, sizeof path, pid, tid, "comm");
    std::string text;
    if (!OVLinuxReadBoundedFile(path, kSmallFileMaxBytes, text)) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

std::vector<pid_t> OVLinuxListThreads(pid_t pid) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    // A process that has gone has no such directory, so the result is an empty list.
    return listNumericEntries(path);
}

std::vector<pid_t> OVLinuxListProcesses() { return listNumericEntries("/proc"); }

bool OVLinuxIsKernelThread(const OVLinuxStat& stat) { return (stat.flags & kPFKthread) != 0; }

std::vector<OVLinuxMapsEntry> OVLinuxParseMapsEntries(const std::string& text) {
    std::vector<OVLinuxMapsEntry> maps;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const char* p = text.data() + pos;
        const char* end = text.data() + eol;
        // Moved on before parsing, so that each `continue` below goes to the next line.
        pos = eol + 1;
        // start-end perms offset major:minor inode [path]
        OVLinuxMapsEntry m;
        auto hex = [&](uint64_t& v) {
            auto [next, ec] = std::from_chars(p, end, v, 16);
            if (ec != std::errc()) return false;
            p = next;
            return true;
        };
        // Addresses are hex without a prefix. A range that ends before it starts is rejected; an
        // empty one passes.
        if (!hex(m.start) || p >= end || *p++ != '-' || !hex(m.end) || m.end < m.start) continue;
        // Five characters must remain: the space and the four permission letters, of which the
        // first and third are used below.
        if (p + 5 > end || *p++ != ' ') continue;
        m.readable = p[0] == 'r';
        m.executable = p[2] == 'x';
        p += 4;
        if (p >= end || *p++ != ' ' || !hex(m.offset)) continue;
        uint64_t major = 0, minor = 0;
        if (p >= end || *p++ != ' ' || !hex(major) || p >= end || *p++ != ':' || !hex(minor)) continue;
        m.devMajor = static_cast<uint32_t>(major);
        m.devMinor = static_cast<uint32_t>(minor);
        if (!nextNumber(p, end, m.inode)) continue;
        while (p < end && *p == ' ') ++p;
        // The rest of the line is taken as it is, so a path may contain spaces. It is empty for a
        // mapping without a name.
        m.path.assign(p, end);
        maps.push_back(std::move(m));
    }
    return maps;
}

uint64_t OVLinuxProcessUniqueId(pid_t pid, uint64_t startTime) {
    // The pid fills the low 22 bits and the start time the bits above, so a reused pid gets a new
    // id once its start time differs. Start time 5 and pid 7 give 5 * 4194304 + 7 = 20971527.
    return (startTime << 22) | (static_cast<uint64_t>(pid) & 0x3FFFFF);
}

int32_t OVLinuxRunStateForStateLetter(char state) {
    // The values are separate bits, so states can be combined: 'D' gives 0x01 | 0x08 = 0x09.
    constexpr int32_t kWaiting = 0x01, kStopped = 0x02, kRunning = 0x04, kUninterruptible = 0x08,
                      kHalted = 0x10;
    switch (state) {
        case 'R': return kRunning;
        case 'S': return kWaiting;
        case 'D': return kWaiting | kUninterruptible;
        case 'T':
        case 't': return kStopped;
        case 'Z':
        case 'X':
        case 'x': return kHalted;
        case 'I':  // idle kernel thread: an uninterruptible wait that counts as no load
        case 'P':  // parked kernel thread
        case 'W':
        case 'K':
        // A letter not listed here also counts as waiting, so the result is never 0.
        default: return kWaiting;
    }
}
