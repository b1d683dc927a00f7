/*
 * Finds the ELF file behind an address, UUID or name in a live process. refresh() reads the maps,
 * groups them by file, makes an owner for files with executable mappings and publishes the result
 * as a new Snapshot under mutex_. Lookups search the current snapshot after releasing the lock,
 * and a miss may cause one refresh and a second search. create() does the first refresh, so
 * snapshot_ is set before a caller gets the object.
 */
#include "platform/linux/OVLinuxProcessSymbolicator.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "platform/linux/OVLinuxElfOwner.h"
#include "platform/linux/OVLinuxProcessMaps.h"

// Filled by refresh() and not changed once published, which is why readers need the lock only to
// fetch the pointer.
struct OVLinuxProcessSymbolicator::Snapshot {
    OVLinuxOwnerList owners;
    // Every mapping seen, file-backed or not, sorted by start: an address in
    // one of them is not a sign of a newly loaded library.
    std::vector<std::pair<uint64_t, uint64_t>> mapped;

    bool isMapped(uint64_t address) const {
        // upper_bound gives the first range starting after the address, so only the one before it
        // can contain it. With 0x1000-0x2000 and 0x5000-0x6000, address 0x2000 picks the first
        // range and is outside, as ends are exclusive.
        auto it = std::upper_bound(mapped.begin(), mapped.end(), address,
                                   [](uint64_t a, const auto& r) { return a < r.first; });
        return it != mapped.begin() && address < std::prev(it)->second;
    }
};

namespace {

uint64_t pageMask() {
    long s = sysconf(_SC_PAGESIZE);
    // For 4096-byte pages this clears the low 12 bits; it relies on the page size being a power of
    // two.
    return ~(static_cast<uint64_t>(s > 0 ? s : 4096) - 1);
}

std::optional<std::string> executablePath(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    // readlink does not terminate the buffer, so the length must come from n.
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// Opens a mapped file the way the process sees it: through its map_files
// link (works for deleted files and other mount namespaces), else through
// its root directory, else by the path itself.
int openMappedFile(pid_t pid, const OVLinuxMapping& m) {
    char link[128];
    snprintf(link, sizeof link, "/proc/%d/map_files/%" PRIx64 "-%" PRIx64, static_cast<int>(pid), m.start, m.end);
    int fd = OVLinuxOpenRegularFile(link);
    if (fd >= 0) return fd;
    // Once the file is deleted its path may name a different file, so only the map_files link will
    // do.
    if (m.deleted) return -1;
    fd = OVLinuxOpenRegularFile(("/proc/" + std::to_string(pid) + "/root" + m.path).c_str());
    if (fd >= 0) return fd;
    return OVLinuxOpenRegularFile(m.path.c_str());
}

// The load bias of a file from its mapping with the lowest file offset: the
// PT_LOAD segment at that offset says which link address it maps.
std::optional<uint64_t> loadBias(const OVLinuxElfImage& image, const OVLinuxMapping& m) {
    // Mappings begin on page boundaries while segments need not, so both offset and address are
    // rounded down. With 4096-byte pages, a segment at offset 0x1234 and address 0x2234 matches a
    // mapping of offset 0x1000; if that starts at 0x7f0000002000, the bias is 0x7f0000000000.
    const uint64_t mask = pageMask();
    for (const OVLinuxElfImage::Segment& s : image.loadSegments())
        if ((s.offset & mask) == m.offset) return m.start - (s.vaddr & mask);
    if (m.offset == 0) return m.start - image.lowestAddress();
    return std::nullopt;
}

}  // namespace

std::shared_ptr<OVLinuxProcessSymbolicator> OVLinuxProcessSymbolicator::create(pid_t pid) {
    if (pid <= 0) return nullptr;
    std::shared_ptr<OVLinuxProcessSymbolicator> symbolicator(new OVLinuxProcessSymbolicator(pid));
    if (!symbolicator->refresh()) return nullptr;
    return symbolicator;
}

bool OVLinuxProcessSymbolicator::refresh() const {
    // Held to the end, file reads included. snapshot() takes the same non-recursive mutex, so this
    // method must use snapshot_ directly.
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::vector<OVLinuxMapping>> maps = OVLinuxReadMaps(pid_);
    if (!maps) return false;
    std::optional<std::string> exe = executablePath(pid_);

    // Owners already made stay the same objects while their file stays
    // mapped at the same place.
    std::map<std::pair<std::string, uint64_t>, std::shared_ptr<const OVLinuxElfOwner>> previous;
    if (snapshot_) {
        for (const auto& e : snapshot_->owners.entries())
            if (auto o = std::dynamic_pointer_cast<const OVLinuxElfOwner>(e.owner))
                previous[{*o->path(), o->baseAddress()}] = o;
    }

    // Group the mappings of each file, keeping the order they appear in.
    struct Group {
        // These point into *maps, which must stay unchanged while the groups are in use.
        std::vector<const OVLinuxMapping*> mappings;
    };
    std::vector<Group> groups;
    // Device and inode are part of the key so that a replaced file and its successor at the same
    // path stay separate groups.
    std::map<std::tuple<std::string, std::string, uint64_t>, size_t> groupIndex;
    auto snapshot = std::make_shared<Snapshot>(Snapshot{OVLinuxOwnerList({}), {}});
    for (const OVLinuxMapping& m : *maps) {
        // Recorded before the filter below, so anonymous memory counts as mapped too.
        snapshot->mapped.emplace_back(m.start, m.end);
        if (m.path.empty() || m.path[0] != '/' || m.inode == 0) continue;
        auto [it, inserted] = groupIndex.try_emplace({m.path, m.device, m.inode}, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].mappings.push_back(&m);
    }
    std::sort(snapshot->mapped.begin(), snapshot->mapped.end());

    std::vector<OVLinuxOwnerList::Entry> entries;
    for (const Group& g : groups) {
        const OVLinuxMapping* first = *std::min_element(
            g.mappings.begin(), g.mappings.end(),
            [](const OVLinuxMapping* a, const OVLinuxMapping* b) { return a->offset < b->offset; });
        // The range spans the whole group, gaps included: 0x1000-0x2000 and 0x4000-0x5000 give
        // 0x1000-0x5000.
        uint64_t start = UINT64_MAX, end = 0;
        bool anyExecutable = false;
        for (const OVLinuxMapping* m : g.mappings) {
            start = std::min(start, m->start);
            end = std::max(end, m->end);
            anyExecutable |= m->executable;
        }
        // Files mapped only as data (fonts, locale archives) are not binaries.
        if (!anyExecutable) continue;

        std::shared_ptr<const OVLinuxElfOwner> owner;
        for (const auto& [key, o] : previous) {
            if (key.first == first->path && o->baseAddress() >= start && o->baseAddress() < end) {
                owner = o;
                break;
            }
        }
        if (!owner) {
            int fd = openMappedFile(pid_, *first);
            std::shared_ptr<OVLinuxElfImage> image = OVLinuxElfImage::imageForDescriptor(fd, first->path);
            // A file skipped here has no owner, but its ranges remain in mapped, so addresses in
            // it do not set off a refresh on each lookup.
            if (!image) continue;
            std::optional<uint64_t> bias = loadBias(*image, *first);
            if (!bias) continue;
            owner = OVLinuxElfOwner::create(image, *bias, first->path, exe && *exe == first->path);
        }
        if (!owner) continue;
        entries.push_back({std::min(start, owner->baseAddress()), std::max(end, owner->endAddress()), owner});
    }
    // Ranges widened to whole segments must not swallow the next file.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // For example, 0x1000-0x9000 followed by 0x5000-0xa000 becomes 0x1000-0x5000. Writing the
    // bound as i + 1 keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].end = std::min(entries[i].end, entries[i + 1].start);
    snapshot->owners = OVLinuxOwnerList(std::move(entries));
    // Readers that hold the old snapshot keep it alive through their own reference.
    snapshot_ = std::move(snapshot);
    return true;
}

std::shared_ptr<const OVLinuxProcessSymbolicator::Snapshot> OVLinuxProcessSymbolicator::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

OVSymOwnerRef OVLinuxProcessSymbolicator::ownerForAddress(uint64_t address, uint64_t) const {
    std::shared_ptr<const Snapshot> s = snapshot();
    if (OVSymOwnerRef owner = s->owners.ownerForAddress(address)) return owner;
    // An address in known memory without an owner, such as the heap, ends here; otherwise each
    // such lookup would read the maps again.
    if (s->isMapped(address) || !refresh()) return nullptr;
    // The snapshot is fetched anew because s still refers to the one from before the refresh.
    return snapshot()->owners.ownerForAddress(address);
}

OVSymOwnerRef OVLinuxProcessSymbolicator::ownerForUUID(const uint8_t uuid[16], uint64_t) const {
    if (OVSymOwnerRef owner = snapshot()->owners.ownerForUUID(uuid)) return owner;
    if (!uuid || !refresh()) return nullptr;
    return snapshot()->owners.ownerForUUID(uuid);
}

OVSymOwnerRef OVLinuxProcessSymbolicator::ownerForName(const std::string& name, uint64_t) const {
    if (OVSymOwnerRef owner = snapshot()->owners.ownerForName(name)) return owner;
    // There is no cheap test like isMapped for a name, so each unknown one costs a full read of
    // the maps.
    if (!refresh()) return nullptr;
    return snapshot()->owners.ownerForName(name);
}

void OVLinuxProcessSymbolicator::forEachOwner(const std::function<void(const OVSymOwnerRef&)>& fn, uint64_t) const {
    // The callback runs without the mutex, so it may call lookups on this object; a refresh
    // meanwhile does not alter the list being walked.
    std::shared_ptr<const Snapshot> s = snapshot();
    for (const auto& e : s->owners.entries()) fn(e.owner);
}

void OVLinuxProcessSymbolicator::forEachSegment(
    const std::function<void(const OVSymOwnerRef&, const OVSymRegionRef&)>& fn, uint64_t) const {
    // Holding s keeps the entries, and the owner captured by reference below, alive until the walk
    // ends.
    std::shared_ptr<const Snapshot> s = snapshot();
    for (const auto& e : s->owners.entries())
        e.owner->forEachSegment([&](const OVSymRegionRef& r) { fn(e.owner, r); });
}
