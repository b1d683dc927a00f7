// Turns frame addresses into symbol handles. What it learns is kept by
// binary UUID, so a binary loaded by many processes, or seen in many
// samples, is resolved once; it resolves addresses of live processes
// (asking the symbolication service) and of stored samples whose processes
// are gone (finding the binaries on disk by UUID through the binary locator
// and the debug-symbol lookup).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/OVSymbolicationService.h"
#include "stackshot/OVStackshotImageInfo.h"
#include "symbols/OVKRRefWrapper.h"
#include "symbols/OVSymbolHandle.h"
#include "symbols/OVSymbolOwner.h"
#include "utilities/OVUUID.h"

class OVBinaryLocator;

using OVImageInfoList = std::vector<std::shared_ptr<OVStackshotImageInfo>>;
using OVImageInfoListRef = std::shared_ptr<OVImageInfoList>;

// What a lookup needs of a sampled task. The shared-cache range counts only
// when the task has a shared cache (a UUID) and the range is not empty;
// Linux processes have none. `imageInfos` is borrowed for the call and
// sorted ascending by load address.
struct OVSymbolLookupTask {
    int32_t pid = -1;
    const OVUUID* sharedCacheUUID = nullptr;
    uint64_t sharedCacheSlide = 0;
    uint64_t sharedCacheStart = 0;
    uint64_t sharedCacheLength = 0;
    const OVImageInfoList* imageInfos = nullptr;
};

class OVSymbolDataStore {
public:
    using OwnerDictionary = std::map<const OVUUID*, std::shared_ptr<OVSymbolOwner>>;
    using SharedCacheDictionary = std::map<const OVUUID*, OVImageInfoListRef>;

    OVSymbolDataStore();
    ~OVSymbolDataStore();
    OVSymbolDataStore(const OVSymbolDataStore&) = delete;
    OVSymbolDataStore& operator=(const OVSymbolDataStore&) = delete;

    // --- Lookups. Never null: the shared empty handle stands for an address
    // about which nothing is known.

    // Main entry for sampled frames.
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddress(uint64_t address, const OVSymbolLookupTask& task,
                                                           bool isLiving);
    // The same for any task type with pid() and imageInfos() (a pointer-like
    // to an image-info array, or the array), and, when it has them,
    // sharedCacheUUID() (or sharedCacheUuid()), sharedCacheOffset(),
    // sharedCacheStart() and sharedCacheLength(). Without a start and length
    // the task has no shared-cache range.
    template <class Task>
        requires requires(const Task* t) { t->pid(); t->imageInfos(); }
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddress(uint64_t address, const Task* task, bool isLiving) {
        if (!task) return getEmptySymbolHandle();
        OVSymbolLookupTask view;
        view.pid = task->pid();
        if constexpr (requires { task->sharedCacheUUID(); })
            view.sharedCacheUUID = task->sharedCacheUUID();
        else if constexpr (requires { task->sharedCacheUuid(); })
            view.sharedCacheUUID = task->sharedCacheUuid();
        if constexpr (requires { task->sharedCacheOffset(); }) view.sharedCacheSlide = task->sharedCacheOffset();
        if constexpr (requires { task->sharedCacheStart(); task->sharedCacheLength(); }) {
            view.sharedCacheStart = task->sharedCacheStart();
            view.sharedCacheLength = task->sharedCacheLength();
        }
        const auto& infos = task->imageInfos();
        if constexpr (requires { infos.get(); }) {
            view.imageInfos = infos.get();
        } else if constexpr (std::is_pointer_v<std::decay_t<decltype(infos)>>) {
            view.imageInfos = infos;
        } else {
            view.imageInfos = &infos;
        }
        return symbolHandleForAddress(address, view, isLiving);
    }
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddressInLivingPid(uint64_t address, int32_t pid);
    std::shared_ptr<OVSymbolHandle> symbolHandleForOffset(uint64_t offset, const OVUUID* uuid, int32_t pid);
    std::shared_ptr<OVSymbolHandle> symbolHandleForOffsetWithBinaryOffsetInTask(uint64_t offset, const OVUUID* uuid,
                                                                               uint64_t binaryOffsetInTask,
                                                                               int32_t pid);
    std::shared_ptr<OVSymbolHandle> symbolHandleForAddress(uint64_t address, const OVSymbolicatorRef& symbolicator);

    // --- Live system.

    // The pid's symbolicator (the kernel's for pid 0), made on first request;
    // a failed creation is cached as a negative entry. Null when symbol
    // information is off or the pid must not be symbolicated.
    OVSymbolicatorRef krSymbolicatorForPid(int32_t pid);
    void cacheSymbolicatorForPid(int32_t pid) { (void)krSymbolicatorForPid(pid); }
    void flushCachedSymbolicatorForPid(int32_t pid);
    void flushSymbolicatorCache();
    // Mapping records (UUID, base, path) of the live process's binaries,
    // ascending by load address; each path is offered to the binary locator.
    // Null without symbolicator.
    OVImageInfoListRef copyImageInfosForLivingPid(int32_t pid);
    void makeSureKernelBinaryLocationsAreKnown();
    void _populateKRSymbolOwnerCacheWithLivingProcesses();

    // --- Options.
    bool shouldReportSymbolInformation() const;
    void setShouldReportSymbolInformation(bool v);
    bool shouldDiscoverUncachedInformation() const;
    void setShouldDiscoverUncachedInformation(bool v);
    bool shouldUseLoreseekToFindBinaries() const;
    void setShouldUseLoreseekToFindBinaries(bool v);

    // --- The saved state (snapshots and setters for the record reader).
    OwnerDictionary uuidToSymbolOwnerDictionary() const;
    void setUuidToSymbolOwnerDictionary(OwnerDictionary d);
    SharedCacheDictionary uuidToSharedCacheImageInfoDictionary() const;
    void setUuidToSharedCacheImageInfoDictionary(SharedCacheDictionary d);

    // Steps of the lookups, public for the record and report layers.
    OVImageInfoListRef _sharedCacheMappingsForSharedCacheUUID(const OVUUID* uuid);
    // The service owner for a binary, borrowed from the owner cache; null
    // (and cached as such) when none can be found.
    OVSymOwnerRef _OVKRSymbolOwnerForImageUUID(const OVUUID* uuid, const std::optional<std::string>& path,
                                               int32_t pidHint);

private:
    std::shared_ptr<OVSymbolHandle> _symbolHandleForAddressInImage(uint64_t address, const OVStackshotImageInfo& m,
                                                                   uint64_t slide, int32_t pidHint);
    std::shared_ptr<OVSymbolHandle> _symbolHandleForAddressWithImageUUIDMappings(uint64_t address,
                                                                                const OVImageInfoList& mappings,
                                                                                uint64_t slide, int32_t pidHint);
    std::shared_ptr<OVSymbolHandle> _symbolHandleForOffsetIntoSymbolOwner(uint64_t o,
                                                                         const std::shared_ptr<OVSymbolOwner>& owner,
                                                                         uint64_t base, int32_t pidHint);
    void _addNewSymbolOwnerForKRSymbolOwnerRef(const OVSymOwnerRef& owner);
    std::shared_ptr<OVSymbolOwner> cachedOwner(const OVUUID* uuid) const;
    std::shared_ptr<OVSymbolOwner> storeOwnerIfAbsent(const OVUUID* uuid, std::shared_ptr<OVSymbolOwner> owner);
    // The cached wrapper for the UUID, or null when there is no entry.
    std::shared_ptr<OVKRSymbolOwnerWrapper> cachedKROwner(const OVUUID* uuid) const;
    void storeKROwner(const OVUUID* uuid, std::shared_ptr<OVKRSymbolOwnerWrapper> wrapper);
    void offerToLocatorAndRegister(const OVSymOwnerRef& owner);

    // The store's lock: shared-cache mappings and the live-system pre-fill.
    std::recursive_mutex storeLock_;
    // Guards the dictionaries.
    mutable std::mutex dataLock_;
    OwnerDictionary uuidToSymbolOwnerDictionary_;
    SharedCacheDictionary uuidToSharedCacheImageInfoDictionary_;
    std::set<const OVUUID*> sharedCacheUUIDsAlreadySearchedFor_;
    std::map<const OVUUID*, std::shared_ptr<OVKRSymbolOwnerWrapper>> uuidToKRSymbolOwnerCache_;
    // Guards the pid cache.
    mutable std::mutex pidCacheLock_;
    std::map<uint32_t, std::shared_ptr<OVKRSymbolicatorWrapper>> pidToKRSymbolicatorCache_;
    std::atomic<bool> shouldReportSymbolInformation_{true};
    std::atomic<bool> shouldDiscoverUncachedInformation_{true};
    std::atomic<bool> shouldUseLoreseekToFindBinaries_{false};
    std::shared_ptr<OVBinaryLocator> binaryLocator_;
};

// The owner with `uuid` among the symbolicators the service yields for the
// file at `path` (one per architecture); null for a null UUID or path, or
// when none matches. The caller owns the result.
OVSymOwnerRef CreateSymbolOwnerForUUIDAtPath(const OVUUID* uuid, const std::optional<std::string>& path);
// The owner read from the separate debug file of `uuid`, found locally or,
// when `useDownloadTool` is set and the tool exists, by running it. Null
// when there is none.
OVSymOwnerRef CreateDsymSymbolOwnerForUUID(const OVUUID* uuid, bool useDownloadTool);
