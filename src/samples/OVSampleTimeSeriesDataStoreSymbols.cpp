// The sample store's symbol lookups: a per-(pid, address) cache of symbol
// handles in front of the symbol data store, the restored cache of a loaded
// store with its richness rule, whole-store symbolication and symbolicator
// preparation on the serial "Symbolicator fetching queue".
#include <cinttypes>
#include <cstdio>

#include "samples/OVSample.h"
#include "samples/OVSampleFrame.h"
#include "samples/OVSampleTaskData.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolDataStore.h"
#include "symbols/OVSymbolHandle.h"
#include "utilities/OVWorkQueue.h"

namespace {

// An old handle is good enough on its own when it names a symbol and has
// source information for the address, and it could be made persistent.
bool oldHandleIsComplete(const OVSymbolHandle& old, uint64_t address) {
    return old.symbolName() && old.hasSourceInformationForAddress(address) && old.addToPersistentCache();
}

OVSerialWorkQueue& symbolicatorFetchingQueue() {
    static OVSerialWorkQueue* queue = new OVSerialWorkQueue("Symbolicator fetching queue");  // never destroyed
    return *queue;
}

}  // namespace

void OVSampleTimeSeriesDataStore::_initSymbolServices() {
    binaryLocator_ = OVBinaryLocator::getRetainedSharedBinaryLocator();
    symbolDataStore_ = std::make_shared<OVSymbolDataStore>();
}

bool OVSampleTimeSeriesDataStore::shouldReportSymbolInformation() const {
    return symbolDataStore_->shouldReportSymbolInformation();
}
void OVSampleTimeSeriesDataStore::setShouldReportSymbolInformation(bool v) {
    symbolDataStore_->setShouldReportSymbolInformation(v);
}
bool OVSampleTimeSeriesDataStore::shouldDiscoverUncachedInformation() const {
    return symbolDataStore_->shouldDiscoverUncachedInformation();
}
void OVSampleTimeSeriesDataStore::setShouldDiscoverUncachedInformation(bool v) {
    symbolDataStore_->setShouldDiscoverUncachedInformation(v);
}
bool OVSampleTimeSeriesDataStore::shouldUseLoreseekToFindBinaries() const {
    return symbolDataStore_->shouldUseLoreseekToFindBinaries();
}
void OVSampleTimeSeriesDataStore::setShouldUseLoreseekToFindBinaries(bool v) {
    symbolDataStore_->setShouldUseLoreseekToFindBinaries(v);
}

std::string OVSampleTimeSeriesDataStore::symbolHandleCacheKey(int32_t pid, uint64_t address) {
    char key[32];
    const int n = std::snprintf(key, sizeof key, "%d %llx", pid, static_cast<unsigned long long>(address));
    return std::string(key, n > 0 ? static_cast<size_t>(n) : 0);
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::cachedHandle(const std::string& key) const {
    std::shared_lock lock(symbolCacheLock_);
    auto it = symbolHandleCache_.find(key);
    return it == symbolHandleCache_.end() ? nullptr : it->second;
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::oldHandle(const std::string& key) const {
    std::shared_lock lock(symbolCacheLock_);
    if (!oldSymbolHandleCache_) return nullptr;
    auto it = oldSymbolHandleCache_->find(key);
    return it == oldSymbolHandleCache_->end() ? nullptr : it->second;
}

void OVSampleTimeSeriesDataStore::storeHandle(const std::string& key, const std::shared_ptr<OVSymbolHandle>& handle) {
    std::unique_lock lock(symbolCacheLock_);
    symbolHandleCache_[key] = handle;
}

template <class Lookup>
std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::symbolHandleForKey(const std::string& key,
                                                                             uint64_t address, Lookup&& lookup) {
    if (auto cached = cachedHandle(key)) return cached;
    std::shared_ptr<OVSymbolHandle> result;
    std::shared_ptr<OVSymbolHandle> old = oldHandle(key);
    if (old && oldHandleIsComplete(*old, address)) result = old;
    if (!result) {
        result = lookup();
        // A restored handle whose binary holds the address wins unless the
        // fresh one tells more.
        if (old && old->symbolOwnerContainsAddress(address) &&
            old->compareInfoRichnessToSymbolHandle(result.get(), address) != -1 && old->addToPersistentCache())
            result = old;
    }
    storeHandle(key, result);
    return result;
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::symbolHandleForAddress(uint64_t address,
                                                                                   const OVSampleTaskData* task) {
    if (!task) return getEmptySymbolHandle();
    return symbolHandleForKey(symbolHandleCacheKey(task->pid(), address), address, [&] {
        return symbolDataStore_->symbolHandleForAddress(address, task, expectsLiveProcesses());
    });
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::symbolHandleForAddress(
    uint64_t address, const OVSampleTimeInsensitiveTaskData* kernelTask) {
    if (!kernelTask) return getEmptySymbolHandle();
    return symbolHandleForKey(symbolHandleCacheKey(kernelTask->pid(), address), address, [&] {
        // Only the pid and the images of the kernel instance are used.
        const auto images = kernelTask->imageInfos();
        OVSymbolLookupTask view;
        view.pid = kernelTask->pid();
        view.imageInfos = images.get();
        return symbolDataStore_->symbolHandleForAddress(address, view, expectsLiveProcesses());
    });
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::symbolHandleForAddressInLivingPid(uint64_t address,
                                                                                              int32_t pid) {
    const std::string key = symbolHandleCacheKey(pid, address);
    if (auto cached = cachedHandle(key)) return cached;
    std::shared_ptr<OVSymbolHandle> result;
    std::shared_ptr<OVSymbolHandle> old = oldHandle(key);
    if (old && oldHandleIsComplete(*old, address)) result = old;
    if (!result) {
        const bool live = expectsLiveProcesses();
        result = live ? symbolDataStore_->symbolHandleForAddressInLivingPid(address, pid)
                      : getEmptySymbolHandle();
        if (old && old->symbolOwnerContainsAddress(address)) {
            if (result->hasSymbolOwner() || !old->symbolOwnerUUID()) {
                if (old->compareInfoRichnessToSymbolHandle(result.get(), address) != -1 && old->addToPersistentCache())
                    result = old;
            } else {
                // The live process no longer knows the binary: resolve the
                // offset in the binary the old handle named.
                const uint64_t start = old->symbolOwnerStartAddressInTask();
                result = symbolDataStore_->symbolHandleForOffsetWithBinaryOffsetInTask(
                    address - start, old->symbolOwnerUUID(), start, live ? pid : -1);
            }
        }
    }
    storeHandle(key, result);
    return result;
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::cachedSymbolHandleForAddress(uint64_t address,
                                                                                         int32_t pid) const {
    if (auto cached = cachedHandle(symbolHandleCacheKey(pid, address))) return cached;
    return getEmptySymbolHandle();
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::symbolHandleForOffset(uint64_t offset, const OVUUID* uuid,
                                                                                  const OVSampleTaskData* task) {
    return symbolHandleForOffsetForPid(offset, uuid, task ? task->pid() : -1);
}

std::shared_ptr<OVSymbolHandle> OVSampleTimeSeriesDataStore::symbolHandleForOffsetForPid(uint64_t offset,
                                                                                        const OVUUID* uuid,
                                                                                        int32_t pid) {
    return symbolDataStore_->symbolHandleForOffset(offset, uuid, expectsLiveProcesses() ? pid : -1);
}

std::shared_ptr<std::vector<std::shared_ptr<OVStackshotImageInfo>>>
OVSampleTimeSeriesDataStore::copyImageInfosForPid(int32_t pid) {
    if (!expectsLiveProcesses()) return nullptr;
    return symbolDataStore_->copyImageInfosForLivingPid(pid);
}

void OVSampleTimeSeriesDataStore::cacheSymbolInformationForAllSymbols() {
    // Frame trees only grow under the ingestion lock; holding it here keeps
    // the walk from racing a stackshot still being added.
    std::lock_guard ingestion(ingestionLock_);
    const auto instances = processInstances();
    std::shared_ptr<OVSampleTimeInsensitiveTaskData> kernel;
    if (auto it = instances.find(0); it != instances.end() && !it->second.empty()) kernel = it->second.back();

    for (const auto& [pid, array] : instances) {
        for (const auto& instance : array) {
            // The first sample, in time order, with a task data of this very
            // instance: after an exec the pid's first task belongs to the
            // older instance and would resolve through the wrong images.
            std::shared_ptr<OVSampleTaskData> task;
            {
                std::lock_guard lock(samplesLock_);
                for (const auto& sample : samples_) {
                    auto t = sample->sampleTaskForPid(pid);
                    if (t && t->timeInsensitiveTaskData().get() == instance.get()) {
                        task = std::move(t);
                        break;
                    }
                }
            }
            if (!task) continue;
            // Every frame of the tree once: kernel frames in the kernel
            // instance, the others in this instance's task.
            for (const OVSampleFrame* root : instance->copyRootFrames())
                root->querySymbolInformationForSelfAndChildren([&](const OVSampleFrame& frame) {
                    if (frame.isKernel())
                        symbolHandleForAddress(frame.symbolicationAddress(), kernel.get());
                    else
                        symbolHandleForAddress(frame.symbolicationAddress(), task.get());
                });
        }
    }
}

void OVSampleTimeSeriesDataStore::flushAllSymbolicators() { symbolDataStore_->flushSymbolicatorCache(); }

void OVSampleTimeSeriesDataStore::flushCachedSymbolicatorForTask(const OVSampleTaskData* task) {
    if (task) symbolDataStore_->flushCachedSymbolicatorForPid(task->pid());
}

void OVSampleTimeSeriesDataStore::flushAllCachedSymbolInformation() {
    std::unique_lock lock(symbolCacheLock_);
    symbolHandleCache_.clear();
    oldSymbolHandleCache_.reset();
}

OVSampleTimeSeriesDataStore::SymbolHandleCache OVSampleTimeSeriesDataStore::symbolHandleCache() const {
    std::shared_lock lock(symbolCacheLock_);
    return symbolHandleCache_;
}

void OVSampleTimeSeriesDataStore::setOldSymbolHandleCache(std::optional<SymbolHandleCache> cache) {
    std::unique_lock lock(symbolCacheLock_);
    oldSymbolHandleCache_ = std::move(cache);
}

void OVSampleTimeSeriesDataStore::_asynchronouslyCacheSymbolicatorForPid(int32_t pid) {
    if (!symbolDataStore_->shouldReportSymbolInformation() || !expectsLiveProcesses()) return;
    // The job keeps the symbol data store alive, not the whole sample store.
    std::shared_ptr<OVSymbolDataStore> symbols = symbolDataStore_;
    symbolicatorFetchingQueue().async([symbols, pid] { symbols->cacheSymbolicatorForPid(pid); });
}
