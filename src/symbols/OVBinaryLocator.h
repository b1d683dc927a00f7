// The persistent map from binary UUID to the path of that binary on a local
// volume, shared by every client in the process and saved in a
// property-list database when the last client lets go.
//
// Saving merges with what other processes saved meanwhile: under an
// exclusive lock on "<database>.lock" the file is read again, this
// instance's additions and removals are applied to it, and the result is
// written to a temporary file in the same directory and renamed over it.
// Every path read from the file is checked (absolute, valid UTF-8 text)
// before it is kept; callers verify the binary's build-id before use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/OVSymbolicationService.h"
#include "utilities/OVUUID.h"

inline constexpr const char* kOVBinaryLocatorDatabaseLocation = "/var/db/stallscope/UUIDToBinaryLocations";

class OVBinaryLocator {
public:
    // The shared instance with one more client; the returned pointer is that
    // client's reference. When the last reference goes the dictionary is
    // saved (if dirty) and the instance dropped; a later client loads the
    // file again.
    static std::shared_ptr<OVBinaryLocator> getRetainedSharedBinaryLocator();

    // Plain creation is refused: throws std::logic_error with
    // "You must call getRetainedSharedBinaryLocator".
    OVBinaryLocator();
    OVBinaryLocator(const OVBinaryLocator&) = delete;
    OVBinaryLocator& operator=(const OVBinaryLocator&) = delete;

    // The recorded location, or absent (also for the not-local marker).
    std::optional<std::string> urlForUUID(const OVUUID* uuid);
    // Records the location when the UUID has no entry yet and the path is
    // absolute and lies on a local volume (true); otherwise, for a UUID
    // without entry, records the not-local marker (false).
    bool addURL(const std::string& path, const OVUUID* uuid);
    bool addURLForKRSymbolOwner(const OVSymOwnerRef& owner);
    bool removeURLForUUID(const OVUUID* uuid);

    bool isDirty();
    // True when the recorded file no longer is the binary: it is missing,
    // not a regular file, or readable but not the binary with `uuid`. A
    // passing failure to open it (descriptors, permission, memory) is not.
    static bool locationIsStaleForUUID(const std::string& path, const OVUUID* uuid);
    // Number of clients of the shared instance (0 when there is none).
    static long sharedClientCount();

    // Where the database lives; kOVBinaryLocatorDatabaseLocation by default.
    // Takes effect for the next instance that loads or saves.
    static std::string databaseLocation();
    static void setDatabaseLocation(std::string path);
    // The mount table used to tell local volumes ("/proc/self/mountinfo").
    static void setMountInfoLocation(std::string path);
    // True when `path` (absolute) lies on a mount whose file system type is
    // not a network or remote one. Decided from the mount table alone: the
    // path is never touched, so a hung network mount cannot block the caller.
    static bool pathIsOnLocalVolume(const std::string& path);

    // Number of times a database was written by this process (tests).
    static long databaseWriteCount();

private:
    struct Token {};
    OVBinaryLocator(Token, std::string location);
    static void releaseShared(OVBinaryLocator* locator);
    void loadIfNeeded();
    bool save();

    const std::string location_;
    std::mutex lock_;
    bool loaded_ = false;
    bool dirty_ = false;
    // UUID -> path; an absent value is the not-local marker (never saved).
    std::map<const OVUUID*, std::optional<std::string>> mappings_;
    // What this instance added and removed since loading, for the merge.
    std::set<const OVUUID*> added_;
    std::set<const OVUUID*> removed_;
};
