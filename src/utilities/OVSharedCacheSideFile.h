// The side file that lists the binaries of an older shared cache:
// "<directory>OLDDSC-<UUID>", a 20-byte header and one 32-byte entry record
// plus path per binary, all little-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr size_t kOVSideFileHeaderSize = 20;
inline constexpr size_t kOVSideFileEntrySize = 32;
inline constexpr uint16_t kOVSideFileMagic = 0xFACE;
inline constexpr size_t kOVSideFileMaxPathLength = 1024;

// Called once per binary in file order with its path (always terminated),
// its 32-byte entry record (binary UUID in bytes 0-15) and its load address.
using OVSideFileCallback = std::function<void(const char* path, const uint8_t* entry, uint64_t loadAddress)>;

// Return codes of dscsym_iterate_binaries. Entries delivered before a
// failure stay delivered.
enum : int {
    kOVSideFileOK = 0,
    kOVSideFileCannotOpen = 1,        // cannot open, no size, or not a regular file
    kOVSideFileBadMagic = 2,
    kOVSideFileUUIDMismatch = 4,
    kOVSideFileBadArgument = 8,       // null/all-zero UUID, null callback, no memory
    kOVSideFileShortHeader = 16,
    kOVSideFileTruncated = 32,        // shorter than header plus N entry records
    kOVSideFileShortEntry = 64,
    kOVSideFileShortPath = 128,
    kOVSideFilePathTooLong = 256,
};

// Reads the side file of the shared cache `uuid` (16 bytes) in `directory`
// (null: the configured default directory; a "/" is appended when missing)
// and calls `callback` per binary. Returns one of the codes above.
int dscsym_iterate_binaries(const char* directory, const uint8_t* uuid, const OVSideFileCallback& callback);

// The default directory, initially "/var/db/stallscope/".
std::string OVSharedCacheSideFileDirectory();
void OVSetSharedCacheSideFileDirectory(std::string directory);
