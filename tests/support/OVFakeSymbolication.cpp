/*
 * Answers symbolication queries from tables that a test supplies, without reading any real binary
 * or process. Descriptions are turned into owners holding regions, symbols and source infos; a
 * symbolicator searches a list of owners, and the service hands out symbolicators by pid, by path
 * or for the kernel. A test registers its symbolicators before the code under test asks for them.
 * The service also counts the requests, and one mutex guards its tables and counters, so requests
 * may come from background threads while a test reads the counts.
 */
#include "support/OVFakeSymbolication.h"

#include <cstring>

#include "utilities/OVUUID.h"

namespace {

// One unsigned comparison tests both ends. With start 0x1000 and length 0x100, address 0x10ff
// gives 0xff and is inside, 0x1100 gives 0x100 and is outside, and 0xfff wraps to a huge value and
// is outside too. A length of 0 contains nothing.
bool contains(uint64_t start, uint64_t length, uint64_t address) { return address - start < length; }

}  // namespace

std::array<uint8_t, 16> OVFakeUUIDBytes(const char* text) {
    OVUUID::Bytes bytes{};
    // Text that does not parse yields sixteen zero bytes rather than an error, and the fill clears
    // anything a failed parse may have written.
    if (!OVParseUUIDString(text, bytes)) bytes.fill(0);
    return bytes;
}

std::shared_ptr<OVFakeOwner> OVFakeOwner::make(OVFakeOwnerDesc desc) {
    // The description has been moved into the owner, so the loops below read desc_ and not the
    // parameter. Each loop keeps the order of its table, because the lookups test entry i of the
    // description and return object i.
    auto owner = std::make_shared<OVFakeOwner>(Key(), std::move(desc));
    // Symbols need a reference to their owner, which exists only once make_shared has returned. It
    // is weak because the owner already holds the symbols, and strong references both ways would
    // keep each other alive.
    std::weak_ptr<const OVSymOwner> weak = owner;
    for (const auto& r : owner->desc_.segments) owner->segments_.push_back(std::make_shared<OVFakeRegion>(r));
    for (const auto& r : owner->desc_.sections) owner->sections_.push_back(std::make_shared<OVFakeRegion>(r));
    for (const auto& s : owner->desc_.symbols) owner->symbols_.push_back(std::make_shared<OVFakeSymbol>(s, weak));
    for (const auto& s : owner->desc_.sourceInfos)
        owner->sourceInfos_.push_back(std::make_shared<OVFakeSourceInfo>(s));
    return owner;
}

// Only segments count. A symbol or section placed outside them does not make the owner cover its
// address.
bool OVFakeOwner::containsAddress(uint64_t address) const {
    for (const auto& r : desc_.segments)
        if (contains(r.start, r.size, address)) return true;
    return false;
}

// Where ranges overlap, the symbol listed first in the description wins.
OVSymSymbolRef OVFakeOwner::symbolForAddress(uint64_t address) const {
    for (size_t i = 0; i < symbols_.size(); ++i)
        if (contains(desc_.symbols[i].start, desc_.symbols[i].length, address)) return symbols_[i];
    return nullptr;
}

OVSymSourceInfoRef OVFakeOwner::sourceInfoForAddress(uint64_t address) const {
    for (size_t i = 0; i < sourceInfos_.size(); ++i)
        if (contains(desc_.sourceInfos[i].start, desc_.sourceInfos[i].length, address)) return sourceInfos_[i];
    return nullptr;
}

OVSymRegionRef OVFakeOwner::segmentForAddress(uint64_t address) const {
    for (size_t i = 0; i < segments_.size(); ++i)
        if (contains(desc_.segments[i].start, desc_.segments[i].size, address)) return segments_[i];
    return nullptr;
}

void OVFakeOwner::forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const {
    for (const auto& r : segments_) fn(r);
}

void OVFakeOwner::forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const {
    for (const auto& r : segments_) fn(r);
    for (const auto& r : sections_) fn(r);
}

std::shared_ptr<OVFakeSymbolicator> OVFakeSymbolicator::make(const std::vector<OVFakeOwnerDesc>& owners) {
    std::vector<std::shared_ptr<OVFakeOwner>> made;
    for (const auto& desc : owners) made.push_back(OVFakeOwner::make(desc));
    return std::make_shared<OVFakeSymbolicator>(std::move(made));
}

// The first owner in list order wins, and the second argument is ignored. If two owners have the
// same segment range, the later one is never found by address, only by UUID or name.
OVSymOwnerRef OVFakeSymbolicator::ownerForAddress(uint64_t address, uint64_t) const {
    for (const auto& o : owners_)
        if (o->containsAddress(address)) return o;
    return nullptr;
}

OVSymOwnerRef OVFakeSymbolicator::ownerForUUID(const uint8_t uuid[16], uint64_t) const {
    if (!uuid) return nullptr;
    // Owners described without a UUID are skipped, so they cannot match any request.
    for (const auto& o : owners_)
        if (o->desc().uuid && std::memcmp(o->desc().uuid->data(), uuid, 16) == 0) return o;
    return nullptr;
}

OVSymOwnerRef OVFakeSymbolicator::ownerForName(const std::string& name, uint64_t) const {
    for (const auto& o : owners_)
        if (o->desc().name == name) return o;
    return nullptr;
}

void OVFakeSymbolicator::forEachOwner(const std::function<void(const OVSymOwnerRef&)>& fn, uint64_t) const {
    for (const auto& o : owners_) fn(o);
}

void OVFakeSymbolicator::forEachSegment(const std::function<void(const OVSymOwnerRef&, const OVSymRegionRef&)>& fn,
                                        uint64_t) const {
    for (const auto& o : owners_) {
        OVSymOwnerRef owner = o;
        o->forEachSegment([&](const OVSymRegionRef& r) { fn(owner, r); });
    }
}

void OVFakeSymbolicationService::setSymbolicatorForPid(int32_t pid, OVSymbolicatorRef symbolicator) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_[pid] = std::move(symbolicator);
}

void OVFakeSymbolicationService::setKernelSymbolicator(OVSymbolicatorRef symbolicator) {
    std::lock_guard<std::mutex> lock(mutex_);
    kernel_ = std::move(symbolicator);
}

void OVFakeSymbolicationService::setSymbolicatorsForPath(const std::string& path,
                                                         std::vector<OVSymbolicatorRef> symbolicators) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[path] = std::move(symbolicators);
}

void OVFakeSymbolicationService::setArchitectureFamilyName(int32_t cpuType, int32_t cpuSubtype, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    architectures_[{cpuType, cpuSubtype}] = std::move(name);
}

void OVFakeSymbolicationService::setCurrentArchitecture(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentArchitecture_ = std::move(name);
}

// Uses find rather than the index operator, so asking for a count adds no entry and a pid nobody
// requested reads as 0.
int OVFakeSymbolicationService::requestsForPid(int32_t pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pidRequests_.find(pid);
    return it == pidRequests_.end() ? 0 : it->second;
}

int OVFakeSymbolicationService::kernelRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kernelRequests_;
}

int OVFakeSymbolicationService::requestsForPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pathRequests_.find(path);
    return it == pathRequests_.end() ? 0 : it->second;
}

OVSymbolicatorRef OVFakeSymbolicationService::createSymbolicatorForPid(int32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the lookup, so requests for unregistered pids show up as well. Repeated
    // requests return the same registered symbolicator, not a new one.
    ++pidRequests_[pid];
    auto it = pids_.find(pid);
    return it == pids_.end() ? nullptr : it->second;
}

OVSymbolicatorRef OVFakeSymbolicationService::createKernelSymbolicator() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++kernelRequests_;
    return kernel_;
}

// Copies the list under the lock and runs the callbacks on the copy. The result is the number of
// registered symbolicators, 0 for an unknown path.
int OVFakeSymbolicationService::createSymbolicatorsForPath(const std::string& path,
                                                           const std::function<void(const OVSymbolicatorRef&)>& fn) {
    std::vector<OVSymbolicatorRef> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pathRequests_[path];
        auto it = paths_.find(path);
        if (it != paths_.end()) found = it->second;
    }
    // Called without the lock, so the callback may use the service.
    for (const auto& s : found) fn(s);
    return static_cast<int>(found.size());
}

std::string OVFakeSymbolicationService::architectureFamilyName(int32_t cpuType, int32_t cpuSubtype) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = architectures_.find({cpuType, cpuSubtype});
    // An unregistered pair of CPU type and subtype gives an empty name.
    return it == architectures_.end() ? std::string() : it->second;
}

std::string OVFakeSymbolicationService::currentArchitecture() {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentArchitecture_;
}
