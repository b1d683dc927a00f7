/*
 * Turns an address, or an offset into a binary, into a symbol handle. An address is first matched
 * to an image, from a recorded list or a live process; the image's UUID leads to a stored owner,
 * and the owner to a symbol. The symbolication service is asked only for what the owner lacks, and
 * its answers are added to the owner for later lookups. Dictionaries keyed by UUID are guarded by
 * dataLock_ and the symbolicators by pidCacheLock_, both held briefly and never during a service
 * call. storeLock_ covers the long searches and is taken before either of them.
 */
#include "symbols/OVSymbolDataStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

#include "platform/OVKernelServices.h"
#include "platform/linux/OVLinuxDebugSymbolLocator.h"
#include "symbols/OVBinaryLocator.h"
#include "utilities/OVSharedCacheSideFile.h"
#include "utilities/OVSystemProbes.h"

namespace {

// Null for a missing owner as well as for one without a UUID; callers here treat both as an image
// that cannot be identified.
const OVUUID* uuidOfKROwner(const OVSymOwnerRef& owner) {
    if (!owner) return nullptr;
    std::optional<std::array<uint8_t, 16>> bytes = owner->uuidBytes();
    return bytes ? uuidForBytes(bytes->data()) : nullptr;
}

// Lets the debug-symbol lookup know the full build-id behind a UUID.
void noteBuildIdOf(const OVSymOwnerRef& owner) {
    if (!owner) return;
    std::optional<std::array<uint8_t, 16>> bytes = owner->uuidBytes();
    std::optional<std::vector<uint8_t>> buildId = owner->buildId();
    if (bytes && buildId) OVLinuxDebugSymbolLocator::shared().noteBuildIdForUUID(bytes->data(), *buildId);
}

// A service owner read from a separate debug file: everything as the file
// says, but known as a debug-symbol bundle, so its path never becomes the
// binary's path.
class OVDebugFileOwner final : public OVSymOwner {
public:
    // The inner owner must not be null, since the calls are forwarded unchecked;
    // CreateDsymSymbolOwnerForUUID tests it before wrapping.
    explicit OVDebugFileOwner(OVSymOwnerRef inner) : inner_(std::move(inner)) {}
    std::optional<std::string> name() const override { return inner_->name(); }
    std::optional<std::string> path() const override { return inner_->path(); }
    std::optional<std::array<uint8_t, 16>> uuidBytes() const override { return inner_->uuidBytes(); }
    uint64_t baseAddress() const override { return inner_->baseAddress(); }
    std::optional<std::string> version() const override { return inner_->version(); }
    // This answer makes OVKRSymbolOwnerWrapper::path() return nothing unless a binary's path was
    // copied into the wrapper.
    bool isDsym() const override { return true; }
    bool isMainExecutable() const override { return inner_->isMainExecutable(); }
    std::optional<std::vector<uint8_t>> buildId() const override { return inner_->buildId(); }
    std::optional<std::string> debugFilePath() const override { return inner_->path(); }
    OVSymSymbolRef symbolForAddress(uint64_t a) const override { return inner_->symbolForAddress(a); }
    OVSymSourceInfoRef sourceInfoForAddress(uint64_t a) const override { return inner_->sourceInfoForAddress(a); }
    OVSymRegionRef segmentForAddress(uint64_t a) const override { return inner_->segmentForAddress(a); }
    void forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const override {
        inner_->forEachSegment(fn);
    }
    void forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const override {
        inner_->forEachRegion(fn);
    }

private:
    OVSymOwnerRef inner_;
};

bool segmentContains(const OVSymOwnerRef& owner, uint64_t address) {
    bool found = false;
    // The iteration offers no early stop, so the results are accumulated with |= and a later
    // segment cannot clear an earlier match.
    owner->forEachSegment([&](const OVSymRegionRef& r) { found |= r && r->range().containsAddress(address); });
    return found;
}

// Both flags belong to the process, not to one store: the first store to run a pass is the one
// whose caches it fills, and other stores profit only through the shared binary locator.
std::once_flag gKernelPassOnce;
std::once_flag gProcessPassOnce;

}  // namespace

// ------------------------------------------------------------ creation helpers

OVSymOwnerRef CreateSymbolOwnerForUUIDAtPath(const OVUUID* uuid, const std::optional<std::string>& path) {
    if (!uuid || !path || path->empty()) return nullptr;
    OVSymOwnerRef found;
    OVSymbolication().createSymbolicatorsForPath(*path, [&](const OVSymbolicatorRef& symbolicator) {
        // One path may yield several symbolicators. The first that knows the UUID wins and the
        // rest are passed over. Because the match is by UUID, a file at the right path but from
        // another build gives null.
        if (found || !symbolicator) return;
        found = symbolicator->ownerForUUID(uuid->bytes().data());
    });
    return found;
}

OVSymOwnerRef CreateDsymSymbolOwnerForUUID(const OVUUID* uuid, bool useDownloadTool) {
    if (!uuid) return nullptr;
    OVLinuxDebugSymbolLocator& locator = OVLinuxDebugSymbolLocator::shared();
    std::optional<std::string> debugFile = locator.localDebugFileForUUID(uuid->bytes().data());
    if (!debugFile && useDownloadTool) {
        // Whether the tool exists is checked once per process; the note
        // about the wait is written once, naming the tool that is run.
        static bool toolExists = [&] {
            std::string tool = locator.downloadToolPath();
            // The tool must be given by an absolute path; a bare name would make access() look in
            // the current directory.
            bool exists = !tool.empty() && tool[0] == '/' && access(tool.c_str(), X_OK) == 0;
            if (exists) {
                fputs("Searching for dsyms for all binaries (may take a while)...\n", stderr);
                fprintf(stderr, "Tip: to avoid waiting, run %s separately for the binaries you care about\n",
                        tool.c_str());
            }
            return exists;
        }();
        if (toolExists) debugFile = locator.downloadDebugFileForUUID(uuid->bytes().data());
    }
    if (!debugFile) return nullptr;
    // The debug file is opened by UUID like any other, so one that does not hold this UUID is
    // dropped here, even if the locator offered it.
    OVSymOwnerRef owner = CreateSymbolOwnerForUUIDAtPath(uuid, debugFile);
    return owner ? std::make_shared<OVDebugFileOwner>(std::move(owner)) : nullptr;
}

// ------------------------------------------------------------ store basics

OVSymbolDataStore::OVSymbolDataStore() : binaryLocator_(OVBinaryLocator::getRetainedSharedBinaryLocator()) {}

OVSymbolDataStore::~OVSymbolDataStore() = default;

// The flags are read again at each step of a lookup, not once at its start, so set them before the
// lookups they are meant to govern.
bool OVSymbolDataStore::shouldReportSymbolInformation() const { return shouldReportSymbolInformation_.load(); }
void OVSymbolDataStore::setShouldReportSymbolInformation(bool v) { shouldReportSymbolInformation_.store(v); }
bool OVSymbolDataStore::shouldDiscoverUncachedInformation() const { return shouldDiscoverUncachedInformation_.load(); }
void OVSymbolDataStore::setShouldDiscoverUncachedInformation(bool v) { shouldDiscoverUncachedInformation_.store(v); }
bool OVSymbolDataStore::shouldUseLoreseekToFindBinaries() const { return shouldUseLoreseekToFindBinaries_.load(); }
void OVSymbolDataStore::setShouldUseLoreseekToFindBinaries(bool v) { shouldUseLoreseekToFindBinaries_.store(v); }

// Returns a copy of the dictionary, so the caller can walk it without the lock; the owners in it
// are still the shared ones.
OVSymbolDataStore::OwnerDictionary OVSymbolDataStore::uuidToSymbolOwnerDictionary() const {
    std::lock_guard guard(dataLock_);
    return uuidToSymbolOwnerDictionary_;
}

void OVSymbolDataStore::setUuidToSymbolOwnerDictionary(OwnerDictionary d) {
    std::lock_guard guard(dataLock_);
    uuidToSymbolOwnerDictionary_ = std::move(d);
}

OVSymbolDataStore::SharedCacheDictionary OVSymbolDataStore::uuidToSharedCacheImageInfoDictionary() const {
    std::lock_guard guard(dataLock_);
    return uuidToSharedCacheImageInfoDictionary_;
}

void OVSymbolDataStore::setUuidToSharedCacheImageInfoDictionary(SharedCacheDictionary d) {
    std::lock_guard guard(dataLock_);
    uuidToSharedCacheImageInfoDictionary_ = std::move(d);
}

std::shared_ptr<OVSymbolOwner> OVSymbolDataStore::cachedOwner(const OVUUID* uuid) const {
    std::lock_guard guard(dataLock_);
    auto it = uuidToSymbolOwnerDictionary_.find(uuid);
    return it == uuidToSymbolOwnerDictionary_.end() ? nullptr : it->second;
}

// Two threads may build an owner for the same UUID at once. The first one stored stays and both
// callers receive it, so the returned owner must be used in place of the one passed in; otherwise
// symbols would be added to an object nobody else sees.
std::shared_ptr<OVSymbolOwner> OVSymbolDataStore::storeOwnerIfAbsent(const OVUUID* uuid,
                                                                    std::shared_ptr<OVSymbolOwner> owner) {
    std::lock_guard guard(dataLock_);
    auto [it, inserted] = uuidToSymbolOwnerDictionary_.emplace(uuid, std::move(owner));
    (void)inserted;
    return it->second;
}

// Null means the UUID was never searched for. A wrapper around a null handle means it was searched
// for and nothing was found.
std::shared_ptr<OVKRSymbolOwnerWrapper> OVSymbolDataStore::cachedKROwner(const OVUUID* uuid) const {
    std::lock_guard guard(dataLock_);
    auto it = uuidToKRSymbolOwnerCache_.find(uuid);
    return it == uuidToKRSymbolOwnerCache_.end() ? nullptr : it->second;
}

// Overwrites, unlike storeOwnerIfAbsent, so that a remembered negative answer can give way to an
// owner found later.
void OVSymbolDataStore::storeKROwner(const OVUUID* uuid, std::shared_ptr<OVKRSymbolOwnerWrapper> wrapper) {
    std::lock_guard guard(dataLock_);
    uuidToKRSymbolOwnerCache_[uuid] = std::move(wrapper);
}

// ------------------------------------------------------------ lookups

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::symbolHandleForAddress(uint64_t address,
                                                                         const OVSymbolLookupTask& task,
                                                                         bool isLiving) {
    const bool live = isLiving && shouldReportSymbolInformation() && shouldDiscoverUncachedInformation();
    uint64_t slide = 0;
    // Keeps the shared-cache list alive for the whole lookup, because `mappings` is only a raw
    // pointer into it.
    OVImageInfoListRef sharedMappings;
    const OVImageInfoList* mappings = task.imageInfos;
    // Only a task that has a shared cache uses its range; an empty range
    // (every Linux process) contains nothing.
    if (task.pid != 0 && task.sharedCacheUUID && task.sharedCacheLength != 0 &&
        address - task.sharedCacheStart < task.sharedCacheLength) {
        // The range test above works in unsigned arithmetic: an address below the start wraps to a
        // huge difference and fails it, so one comparison checks both ends.
        slide = task.sharedCacheSlide;
        sharedMappings = _sharedCacheMappingsForSharedCacheUUID(task.sharedCacheUUID);
        mappings = sharedMappings.get();
    }
    // From here on a pid of -1 means that no live process may be asked. A shared-cache address
    // whose list is unavailable skips this branch and goes to the live process or to the empty
    // handle.
    if (mappings && !mappings->empty())
        return _symbolHandleForAddressWithImageUUIDMappings(address, *mappings, slide, live ? task.pid : -1);
    if (live) return symbolHandleForAddressInLivingPid(address, task.pid);
    return getEmptySymbolHandle();
}

OVImageInfoListRef OVSymbolDataStore::_sharedCacheMappingsForSharedCacheUUID(const OVUUID* uuid) {
    if (!uuid) return nullptr;
    // Held through the whole search. A second thread asking for the same UUID waits and then finds
    // the stored list; without the lock it would see the UUID marked as searched and return null
    // while the first was still reading.
    std::lock_guard store(storeLock_);
    {
        std::lock_guard guard(dataLock_);
        auto it = uuidToSharedCacheImageInfoDictionary_.find(uuid);
        if (it != uuidToSharedCacheImageInfoDictionary_.end()) return it->second;
        // The UUID is marked only when discovery is on, so a call made with discovery off does not
        // spoil a later one. A search that fails leaves the mark in place and is not repeated.
        if (!shouldDiscoverUncachedInformation() || !sharedCacheUUIDsAlreadySearchedFor_.insert(uuid).second)
            return nullptr;
    }
    auto records = std::make_shared<OVImageInfoList>();
    int rc = dscsym_iterate_binaries(nullptr, uuid->bytes().data(),
                                     [&](const char* path, const uint8_t* entry, uint64_t loadAddress) {
                                         if (auto info = OVStackshotImageInfo::initWithUUID(
                                                 uuidForBytes(entry), loadAddress, std::string(path)))
                                             records->push_back(std::move(info));
                                     });
    if (rc != kOVSideFileOK) return nullptr;
    // _symbolHandleForAddressWithImageUUIDMappings stops at the first image above the address, so
    // the list must ascend by load address.
    std::stable_sort(records->begin(), records->end(),
                     [](const auto& a, const auto& b) { return a->loadAddress() < b->loadAddress(); });
    std::lock_guard guard(dataLock_);
    uuidToSharedCacheImageInfoDictionary_[uuid] = records;
    return records;
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::_symbolHandleForAddressInImage(uint64_t address,
                                                                                  const OVStackshotImageInfo& m,
                                                                                  uint64_t slide, int32_t pidHint) {
    const OVUUID* uuid = m.imageUUID();
    std::shared_ptr<OVSymbolOwner> owner = cachedOwner(uuid);
    if (!owner) {
        std::shared_ptr<OVSymbolOwner> made;
        // The call fills the service-owner cache; the wrapper is then read back from there because
        // it also carries the copied path, which the bare handle does not.
        if (_OVKRSymbolOwnerForImageUUID(uuid, m.path(), pidHint)) {
            if (auto wrapper = cachedKROwner(uuid)) made = OVSymbolOwner::initWithOVKRSymbolOwner(wrapper.get());
        }
        // Nothing was found for the image, but an owner with just the UUID still lets the handle
        // name the binary, and the lookup below can store symbols in it.
        if (!made) made = OVSymbolOwner::initWithUUID(uuid, std::nullopt);
        if (!made) return getEmptySymbolHandle();
        owner = storeOwnerIfAbsent(uuid, std::move(made));
    }
    // Address 0x7f0000012234 with slide 0x10000 and load address 0x7f0000001000 gives offset
    // 0x1234. With reporting off, all addresses in the image collapse to offset 0, so the handle
    // tells the binary but not the place in it.
    const uint64_t offset = shouldReportSymbolInformation() ? address - slide - m.loadAddress() : 0;
    const uint64_t text = owner->textSegmentLength();
    // A text length of 0 means the size is not known yet, so the offset cannot be ruled out. With
    // a known length, an offset at or past it belongs to no code of this image.
    if (text == 0 || offset < text) {
        std::shared_ptr<OVSymbolHandle> handle =
            _symbolHandleForOffsetIntoSymbolOwner(offset, owner, slide + m.loadAddress(), pidHint);
        // A handle without an owner reports that the offset lies in no segment of the binary. The
        // live process is then asked, unless pidHint forbids it.
        if (handle->hasSymbolOwner() || pidHint == -1) return handle;
    } else if (pidHint == -1) {
        return getEmptySymbolHandle();
    }
    return symbolHandleForAddressInLivingPid(address, pidHint);
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::_symbolHandleForAddressWithImageUUIDMappings(
    uint64_t address, const OVImageInfoList& mappings, uint64_t slide, int32_t pidHint) {
    const OVStackshotImageInfo* image = nullptr;
    // Picks the last image that starts at or below the address, which needs ascending load
    // addresses. With images at 0x1000 and 0x5000 and no slide, 0x4fff selects the first and
    // 0x6000 the second. Image ends are not known here; the text-length check in
    // _symbolHandleForAddressInImage deals with addresses past them.
    for (const auto& record : mappings) {
        if (!record || address < record->loadAddress() + slide) break;
        image = record.get();
    }
    if (image) return _symbolHandleForAddressInImage(address, *image, slide, pidHint);
    if (pidHint == -1) return getEmptySymbolHandle();
    return symbolHandleForAddressInLivingPid(address, pidHint);
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::symbolHandleForAddressInLivingPid(uint64_t address, int32_t pid) {
    return symbolHandleForAddress(address, krSymbolicatorForPid(pid));
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::symbolHandleForOffset(uint64_t offset, const OVUUID* uuid,
                                                                        int32_t pid) {
    return symbolHandleForOffsetWithBinaryOffsetInTask(offset, uuid, 0, pid);
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::symbolHandleForOffsetWithBinaryOffsetInTask(
    uint64_t offset, const OVUUID* uuid, uint64_t binaryOffsetInTask, int32_t pid) {
    // A temporary image record placed at binaryOffsetInTask lets offsets share the address path:
    // the sum passed below is reduced to `offset` again there, and the handle's base becomes
    // binaryOffsetInTask.
    std::shared_ptr<OVStackshotImageInfo> m = OVStackshotImageInfo::initWithUUID(uuid, binaryOffsetInTask);
    if (!m) return getEmptySymbolHandle();
    // Pids below -1 are folded into -1, the one value the lookups compare with to rule out a live
    // process.
    return _symbolHandleForAddressInImage(binaryOffsetInTask + offset, *m, 0, pid < -1 ? -1 : pid);
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::symbolHandleForAddress(uint64_t address,
                                                                         const OVSymbolicatorRef& symbolicator) {
    if (!symbolicator || !shouldReportSymbolInformation()) return getEmptySymbolHandle();
    OVSymOwnerRef kr = symbolicator->ownerForAddress(address);
    const OVUUID* uuid = uuidOfKROwner(kr);
    if (!uuid) return getEmptySymbolHandle();
    // The live owner answers for its binary from now on unless something
    // better is known: without it the lookups below would search for the
    // binary on disk only, and binaries with no file there (the kernel, a
    // deleted library) would resolve to nothing.
    if (auto cached = cachedKROwner(uuid); !cached || cached->isNull()) offerToLocatorAndRegister(kr);
    std::shared_ptr<OVSymbolOwner> owner = cachedOwner(uuid);
    if (!owner) {
        std::shared_ptr<OVSymbolOwner> made = OVSymbolOwner::initWithKRSymbolOwnerRef(kr);
        if (!made) return getEmptySymbolHandle();
        owner = storeOwnerIfAbsent(uuid, std::move(made));
    }
    const uint64_t base = kr->baseAddress();
    // The offset uses the live owner's own base. The -1 keeps the owner search from going back to
    // a live process, as the live owner was registered above if nothing better was cached.
    return _symbolHandleForOffsetIntoSymbolOwner(address - base, owner, base, -1);
}

OVSymOwnerRef OVSymbolDataStore::_OVKRSymbolOwnerForImageUUID(const OVUUID* uuid,
                                                             const std::optional<std::string>& path,
                                                             int32_t pidHint) {
    if (!uuid || uuid->isNull()) return nullptr;
    // A cached negative answer returns null here as well, which spares the disk and download
    // searches for each further address in an unknown binary.
    if (auto cached = cachedKROwner(uuid)) return cached->krRef();

    // The sources are tried in a fixed order: debug file, binary at the given path, binary at the
    // recorded location, and last the running process. The debug file is looked for even when the
    // binary is at hand, because it is the preferred source of symbols.
    OVSymOwnerRef dsym = CreateDsymSymbolOwnerForUUID(uuid, shouldUseLoreseekToFindBinaries());
    OVSymOwnerRef binary = path ? CreateSymbolOwnerForUUIDAtPath(uuid, path) : nullptr;
    if (!binary) {
        if (std::optional<std::string> located = binaryLocator_->urlForUUID(uuid)) {
            binary = CreateSymbolOwnerForUUIDAtPath(uuid, located);
            // Forget the location only when the file is gone or is another
            // binary now; a passing failure (no descriptors, no permission)
            // keeps it for the next run.
            if (!binary && OVBinaryLocator::locationIsStaleForUUID(*located, uuid)) binaryLocator_->removeURLForUUID(uuid);
        }
    }
    // Only a debug file was found, for a process that is still running: its
    // mapping tells where the binary itself is, so the owner is named and
    // placed by the binary rather than by the debug file.
    if (dsym && !binary && pidHint >= 0 && _ShouldSymbolicatePid(pidHint)) {
        if (OVSymbolicatorRef symbolicator = krSymbolicatorForPid(pidHint)) {
            if (OVSymOwnerRef live = symbolicator->ownerForUUID(uuid->bytes().data()); live && live->path())
                binary = live;
        }
    }
    noteBuildIdOf(binary);
    if (binary || dsym) {
        // With both at hand the debug file answers the symbol queries and the binary only lends
        // its path. If there is a debug file but no binary, the wrapper has no path, so the debug
        // file's path is not reported as the binary's.
        std::shared_ptr<OVKRSymbolOwnerWrapper> wrapper =
            dsym ? OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(dsym, binary ? binary->path() : std::nullopt)
                 : OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(binary);
        storeKROwner(uuid, wrapper);
        return wrapper->krRef();
    }
    if (pidHint >= 0 && _ShouldSymbolicatePid(pidHint)) {
        if (OVSymbolicatorRef symbolicator = krSymbolicatorForPid(pidHint)) {
            if (OVSymOwnerRef live = symbolicator->ownerForUUID(uuid->bytes().data())) {
                offerToLocatorAndRegister(live);
                // Read back from the cache instead of returning `live`, since registering may have
                // chosen a debug file for it.
                if (auto cached = cachedKROwner(uuid)) return cached->krRef();
            }
        }
    }
    // Remember the failure so that the search is not run again.
    // _addNewSymbolOwnerForKRSymbolOwnerRef replaces this entry when a live owner with the UUID
    // turns up.
    storeKROwner(uuid, OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(nullptr));
    return nullptr;
}

std::shared_ptr<OVSymbolHandle> OVSymbolDataStore::_symbolHandleForOffsetIntoSymbolOwner(
    uint64_t o, const std::shared_ptr<OVSymbolOwner>& owner, uint64_t base, int32_t pidHint) {
    std::shared_ptr<OVSymbol> cur = owner->symbolContainingOffsetIntoSymbolOwner(o);
    // An empty symbol stored at this offset records that an earlier lookup found no symbol here,
    // so the service is not asked again.
    if (cur && cur->isEmptySymbol()) return OVSymbolHandle::initWithSymbol(cur, base, owner);
    std::shared_ptr<OVSymbol> old = cur ? nullptr : owner->oldSymbolContainingOffsetIntoSymbolOwner(o);
    std::shared_ptr<OVSymbol> result;
    bool haveResult = false;

    if (cur || old) {
        const std::shared_ptr<OVSymbol>& known = cur ? cur : old;
        // A symbol that already has a source info for this offset is complete, and the service can
        // be left out altogether.
        if (known->sourceInfoWithOffsetIntoSymbol(o - known->offsetIntoOwner())) {
            result = known;
            haveResult = true;
        }
    }
    if (!haveResult) {
        if (shouldReportSymbolInformation()) {
            OVSymOwnerRef svc = _OVKRSymbolOwnerForImageUUID(owner->uuid(), owner->path(), pidHint);
            if (!svc) {
                result = cur ? cur : old;
            } else {
                // A text length of 0 shows that the owner has not taken in the service's data yet.
                // The copied path goes along so that an owner filled from a debug file is still
                // known by the binary's path.
                if (owner->textSegmentLength() == 0) {
                    auto wrapper = cachedKROwner(owner->uuid());
                    owner->incorporateDataFromKRSymbolOwner(svc, wrapper ? wrapper->copiedPath() : std::nullopt);
                }
                if (!cur) {
                    // The service owner has its own base, which need not be where the process
                    // loaded the image. Offset 0x1234 in an owner based at 0x400000 is asked for
                    // as 0x401234.
                    const uint64_t svcAddress = svc->baseAddress() + o;
                    OVSymSymbolRef found = svc->symbolForAddress(svcAddress);
                    if (!found) {
                        // Outside all segments the offset is not part of this binary, and the
                        // handle without owner lets _symbolHandleForAddressInImage try the live
                        // process. Inside a segment the missing symbol is recorded as an empty one
                        // at exactly this offset.
                        if (!segmentContains(svc, svcAddress)) return getEmptySymbolHandle();
                        result = OVSymbol::initEmptySymbolWithOffsetIntoOwner(o);
                    } else {
                        result = OVSymbol::initWithKRSymbolRef(found);
                    }
                } else {
                    result = cur;
                }
                if (old && old != result) {
                    // The new symbol wins only if it is strictly richer, and then takes over the
                    // old one's overlapping source infos. An old symbol at 0x100 loses to a new
                    // one at 0x120, which lies closer to the address; with equal start and both
                    // named, the old one stays.
                    if (old->compareInfoRichnessToSymbol(result.get()) == -1)
                        result->copySourceInfoFromSymbol(*old);
                    else
                        result = old;
                }
                // An empty symbol gets no source info, having no range to hold it. A null info,
                // when the service knows no line, is ignored by addSourceInfo.
                if (!result->isEmptySymbol()) result->addSourceInfo(OVSymbolSourceInfo::initWithKRSymbolOwner(svc, o));
            }
        } else {
            // With reporting off only the current symbol is used; without one, the placeholder
            // below stands for the offset.
            result = cur;
        }
    }
    if (!result) result = OVSymbol::initEmptySymbolWithOffsetIntoOwner(o);
    // The owner may answer with a symbol it already holds, and the handle must refer to that one
    // so that source infos gather in a single object.
    std::shared_ptr<OVSymbol> sym = owner->addSymbol(result);
    return OVSymbolHandle::initWithSymbol(sym ? sym : result, base, owner);
}

// ------------------------------------------------------------ live system

OVSymbolicatorRef OVSymbolDataStore::krSymbolicatorForPid(int32_t pid) {
    if (!shouldReportSymbolInformation() || pid < 0 || !_ShouldSymbolicatePid(pid)) return nullptr;
    const uint32_t key = static_cast<uint32_t>(pid);
    {
        std::lock_guard guard(pidCacheLock_);
        auto it = pidToKRSymbolicatorCache_.find(key);
        // The cached handle may be null: a process that could not be read is not tried again until
        // one of the flush methods below removes its entry.
        if (it != pidToKRSymbolicatorCache_.end()) return it->second->krRef();
    }
    // Made outside the lock: reading a process's maps may take a while.
    OVSymbolicatorRef made = pid == 0 ? OVSymbolication().createKernelSymbolicator()
                                      : OVSymbolication().createSymbolicatorForPid(pid);
    std::lock_guard guard(pidCacheLock_);
    // Another thread may have stored a symbolicator meanwhile. emplace keeps the first, and the
    // one made here is dropped.
    auto [it, inserted] = pidToKRSymbolicatorCache_.emplace(key, OVKRSymbolicatorWrapper::initWithKRRef(made));
    (void)inserted;
    return it->second->krRef();
}

void OVSymbolDataStore::flushCachedSymbolicatorForPid(int32_t pid) {
    std::lock_guard guard(pidCacheLock_);
    pidToKRSymbolicatorCache_.erase(static_cast<uint32_t>(pid));
}

void OVSymbolDataStore::flushSymbolicatorCache() {
    // Declared before the guard so that it is destroyed after it: the old symbolicators are
    // released once the lock is free, and other threads need not wait for their teardown.
    std::map<uint32_t, std::shared_ptr<OVKRSymbolicatorWrapper>> empty;
    std::lock_guard guard(pidCacheLock_);
    pidToKRSymbolicatorCache_.swap(empty);
}

OVImageInfoListRef OVSymbolDataStore::copyImageInfosForLivingPid(int32_t pid) {
    OVSymbolicatorRef symbolicator = krSymbolicatorForPid(pid);
    // Null says the process could not be examined, as opposed to an empty list for one without
    // identifiable images.
    if (!symbolicator) return nullptr;
    auto records = std::make_shared<OVImageInfoList>();
    symbolicator->forEachOwner([&](const OVSymOwnerRef& owner) {
        if (!owner || owner->isSharedCache()) return;
        const OVUUID* uuid = uuidOfKROwner(owner);
        if (!uuid) return;
        noteBuildIdOf(owner);
        // Listing a process also records where its binaries lie, so that they can be found on disk
        // after the process has ended.
        binaryLocator_->addURLForKRSymbolOwner(owner);
        if (auto info = OVStackshotImageInfo::initWithUUID(uuid, owner->baseAddress(), owner->path()))
            records->push_back(std::move(info));
    });
    // The address scan over image lists relies on this order.
    std::stable_sort(records->begin(), records->end(),
                     [](const auto& a, const auto& b) { return a->loadAddress() < b->loadAddress(); });
    return records;
}

void OVSymbolDataStore::_addNewSymbolOwnerForKRSymbolOwnerRef(const OVSymOwnerRef& kr) {
    const OVUUID* uuid = uuidOfKROwner(kr);
    if (!uuid) return;
    noteBuildIdOf(kr);
    std::shared_ptr<OVSymbolOwner> owner = cachedOwner(uuid);
    if (!owner) {
        if (auto made = OVSymbolOwner::initWithKRSymbolOwnerRef(kr)) storeOwnerIfAbsent(uuid, std::move(made));
    } else if (!owner->name() && kr->name()) {
        owner->incorporateDataFromKRSymbolOwner(kr, std::nullopt);
    }
    auto cached = cachedKROwner(uuid);
    // A usable service owner is kept; a missing entry or a negative answer is replaced below.
    if (cached && !cached->isNull()) return;
    if (OVSymOwnerRef dsym = CreateDsymSymbolOwnerForUUID(uuid, shouldUseLoreseekToFindBinaries()))
        storeKROwner(uuid, OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(dsym, kr->path()));
    else
        storeKROwner(uuid, OVKRSymbolOwnerWrapper::initWithKRSymbolOwner(kr));
}

void OVSymbolDataStore::offerToLocatorAndRegister(const OVSymOwnerRef& owner) {
    binaryLocator_->addURLForKRSymbolOwner(owner);
    _addNewSymbolOwnerForKRSymbolOwnerRef(owner);
}

void OVSymbolDataStore::makeSureKernelBinaryLocationsAreKnown() {
    std::lock_guard store(storeLock_);
    // The pass counts as done even if no kernel symbolicator could be had, for example because
    // reporting was off, so reporting must be on before the first call.
    std::call_once(gKernelPassOnce, [&] {
        if (OVSymbolicatorRef kernel = krSymbolicatorForPid(0))
            kernel->forEachOwner([&](const OVSymOwnerRef& owner) { offerToLocatorAndRegister(owner); });
    });
}

void OVSymbolDataStore::_populateKRSymbolOwnerCacheWithLivingProcesses() {
    std::lock_guard store(storeLock_);
    // This takes storeLock_ a second time on the same thread, so the mutex has to stay a recursive
    // one.
    makeSureKernelBinaryLocationsAreKnown();
    std::call_once(gProcessPassOnce, [&] {
        // Leaving the callable by any of these returns still completes call_once, so a pass that
        // was skipped or could not list the processes is not tried again in this process.
        if (!_CheckHaldenInternal() && _audio_is_running()) return;
        uint32_t maxCount = 0;
        if (int err = OVKernel().maxProcessCount(maxCount)) {
            fprintf(stderr, "maxProcessCount: %s\n", strerror(err));
            return;
        }
        std::vector<int32_t> pids;
        try {
            // The cap bounds only the memory reserved up front, at 65536 entries; a maxCount of
            // 4194304 is still passed on in full to listAllPids.
            pids.reserve(maxCount < (1u << 16) ? maxCount : (1u << 16));
        } catch (const std::bad_alloc&) {
            fprintf(stderr, "malloc: %s\n", strerror(ENOMEM));
            return;
        }
        if (int err = OVKernel().listAllPids(pids, maxCount)) {
            fprintf(stderr, "listAllPids: %s\n", strerror(err));
            return;
        }
        for (int32_t pid : pids) {
            // Pid 0 is the kernel, which the pass above has already covered.
            if (pid == 0 || !_ShouldSymbolicatePid(pid)) continue;
            if (OVSymbolicatorRef symbolicator = krSymbolicatorForPid(pid))
                symbolicator->forEachOwner([&](const OVSymOwnerRef& owner) { offerToLocatorAndRegister(owner); });
        }
    });
}
