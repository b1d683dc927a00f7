/*
 * Keeps the facts of one process instance, fills them from its first task record and decides
 * whether later records belong to the same instance. Names, images and shared-cache facts are
 * guarded by fieldsLock_, and the objects offered to the next sample by cacheLock_; no method here
 * holds both. Neither mutex is recursive, so code that holds one must not call an accessor that
 * takes it again.
 */
#include "samples/OVSampleTimeInsensitiveTaskData.h"

#include "stackshot/OVStackshotImageInfo.h"
#include "stackshot/OVStackshotTask.h"
#include "utilities/OVUUID.h"

namespace {

// The size test comes first, so a text shorter than the prefix fails. An empty prefix matches any
// text.
bool beginsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// No lock is needed, since no other thread can reach the object before construction ends.
OVSampleTimeInsensitiveTaskData::OVSampleTimeInsensitiveTaskData(const OVStackshotTask& task)
    : pid_(task.pid()),
      uniqueId_(task.uniqueId()),
      name_(task.name()),
      imageInfos_(task.copyImageInfos()),
      arena_(std::make_shared<OVSampleFrameArena>()) {
    // Both conditions must hold; otherwise the UUID stays null and the offset 0, and the pair
    // reads as no shared cache.
    if (task.sharedCacheOffset() != 0 && task.hasSharedCache()) {
        sharedCacheUuid_ = uuidForBytes(task.sharedCacheUUIDBytes());
        sharedCacheOffset_ = task.sharedCacheOffset();
    }
}

std::shared_ptr<OVSampleTimeInsensitiveTaskData> OVSampleTimeInsensitiveTaskData::initWithStackshotTask(
    const OVStackshotTask* task) {
    if (!task || !task->task_snap()) return nullptr;
    return std::make_shared<OVSampleTimeInsensitiveTaskData>(*task);
}

std::string OVSampleTimeInsensitiveTaskData::name() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    // The copy is made while the lock is held; a returned reference could be read while setName
    // changes the string.
    return name_;
}

void OVSampleTimeInsensitiveTaskData::setName(std::string name) {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    name_ = std::move(name);
}

std::optional<std::string> OVSampleTimeInsensitiveTaskData::bundleName() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return bundleName_;
}

void OVSampleTimeInsensitiveTaskData::setBundleName(std::optional<std::string> bundleName) {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    bundleName_ = std::move(bundleName);
}

std::optional<std::string> OVSampleTimeInsensitiveTaskData::mainBinaryPath() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return mainBinaryPath_;
}

void OVSampleTimeInsensitiveTaskData::setMainBinaryPath(std::optional<std::string> path) {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    mainBinaryPath_ = std::move(path);
}

const OVUUID* OVSampleTimeInsensitiveTaskData::sharedCacheUuid() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return sharedCacheUuid_;
}

uint64_t OVSampleTimeInsensitiveTaskData::sharedCacheOffset() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return sharedCacheOffset_;
}

OVSampleTimeInsensitiveTaskData::ImageInfos OVSampleTimeInsensitiveTaskData::imageInfos() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    // The lock covers the pointer, not the vector behind it. A reader keeps the list it received
    // even after setImageInfos installs another.
    return imageInfos_;
}

void OVSampleTimeInsensitiveTaskData::setImageInfos(ImageInfos imageInfos) {
    // An empty list is stored as null, so that null is the one form of "no images" set through
    // here.
    if (imageInfos && imageInfos->empty()) imageInfos = nullptr;
    std::lock_guard<std::mutex> guard(fieldsLock_);
    imageInfos_ = std::move(imageInfos);
}

void OVSampleTimeInsensitiveTaskData::setSharedCache(const OVUUID* uuid, uint64_t offset) {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    sharedCacheUuid_ = uuid;
    // A null UUID forces the offset to 0: passing null with 0x5000 stores 0.
    sharedCacheOffset_ = uuid ? offset : 0;
}

const OVUUID* OVSampleTimeInsensitiveTaskData::mainBinaryUuid() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    // Front and back are meaningful only because the list is sorted by load address; an unsorted
    // list would yield the wrong image's UUID.
    if (!imageInfos_ || imageInfos_->empty()) return nullptr;
    // The kernel task's list starts with its extensions' lower load
    // addresses; the kernel itself is loaded highest.
    return (pid_ == 0 ? imageInfos_->back() : imageInfos_->front())->imageUUID();
}

uint64_t OVSampleTimeInsensitiveTaskData::mainBinaryOffset() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    if (!imageInfos_ || imageInfos_->empty()) return 0;
    return imageInfos_->front()->loadAddress();
}

// Not a pure test: on a name match it may also take over the record's images and shared cache. A
// false result leaves the instance unchanged.
bool OVSampleTimeInsensitiveTaskData::correspondsToStackshotTask(const OVStackshotTask& task) {
    if (!task.task_snap()) return false;
    if (task.pid() != pid_ || task.uniqueId() != uniqueId_) return false;
    // For pid 0 the pid and unique id are enough; neither binary nor name is compared, and no
    // images are adopted.
    if (pid_ == 0) return true;

    const OVStackshotImageEntry recordMain = task.mainBinary();
    // This accessor and mainBinaryUuid below lock fieldsLock_ themselves, so both must run before
    // the guard further down is taken, or the thread would deadlock.
    const uint64_t ourOffset = mainBinaryOffset();
    if (recordMain.loadAddress != 0 && ourOffset != 0) {
        // The UUIDs are compared as pointers, which relies on uuidForBytes giving the same object
        // for the same bytes.
        return ourOffset == recordMain.loadAddress && mainBinaryUuid() == uuidForBytes(recordMain.uuid.data());
    }
    // One side has no main binary: only the name can tell. The record holds
    // the kernel's short name, ours may already be the full name.
    std::lock_guard<std::mutex> guard(fieldsLock_);
    // If our name is "longprocessname" and the record says "longprocess", they match; the reverse
    // does not.
    if (!beginsWith(name_, task.name())) return false;
    // With a record address here, our own offset must be 0, or the branch above would have
    // returned. So adoption fills a gap and does not replace a known main binary.
    if (recordMain.loadAddress != 0) {
        imageInfos_ = task.copyImageInfos();
        if (task.sharedCacheOffset() != 0 && task.hasSharedCache()) {
            sharedCacheUuid_ = uuidForBytes(task.sharedCacheUUIDBytes());
            sharedCacheOffset_ = task.sharedCacheOffset();
        }
    }
    return true;
}

std::shared_ptr<const OVSampleTaskDataPrivateData> OVSampleTimeInsensitiveTaskData::cachedPrivateData() const {
    std::lock_guard<std::mutex> guard(cacheLock_);
    // Returns the shared object itself, not a copy of its counters, so task data built from it
    // passes the pointer comparison in isSameAsTask.
    return cachedPrivateData_;
}

void OVSampleTimeInsensitiveTaskData::setCachedPrivateData(std::shared_ptr<const OVSampleTaskDataPrivateData> data) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    cachedPrivateData_ = std::move(data);
}

OVSampleTimeInsensitiveTaskData::PidSet OVSampleTimeInsensitiveTaskData::cachedDonatingPids() const {
    std::lock_guard<std::mutex> guard(cacheLock_);
    return cachedDonatingPids_;
}

void OVSampleTimeInsensitiveTaskData::setCachedDonatingPids(PidSet pids) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    cachedDonatingPids_ = std::move(pids);
}

std::shared_ptr<OVSampleTaskData> OVSampleTimeInsensitiveTaskData::mostRecentTask() const {
    std::lock_guard<std::mutex> guard(cacheLock_);
    return mostRecentTask_.lock();
}

void OVSampleTimeInsensitiveTaskData::setMostRecentTask(const std::shared_ptr<OVSampleTaskData>& task) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    // Held weakly because a strong reference would form a cycle with the task data's own reference
    // to this instance, and neither would be freed.
    mostRecentTask_ = task;
}

std::vector<OVSampleFrame*> OVSampleTimeInsensitiveTaskData::copyRootFrames() const {
    // One hold of the lock covers both the size and the elements, so the count stays true for the
    // whole loop. The copied pointers do not own the frames; the caller must keep the instance or
    // a leaf reference alive.
    std::lock_guard<std::mutex> guard(OVSampleFrame::lockFor(&rootFrames_));
    std::vector<OVSampleFrame*> roots;
    uint32_t n = rootFrames_.size();
    roots.reserve(n);
    for (uint32_t i = 0; i < n; i++) roots.push_back(rootFrames_.at(i));
    return roots;
}

std::string OVSampleTimeInsensitiveTaskData::debugDescription() const {
    // name() takes fieldsLock_, so don't call this while holding it.
    return name() + " [" + std::to_string(pid_) + "]";
}
