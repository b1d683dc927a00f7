// Low-level helpers for ELF files on disk: opening a path safely, and reading
// the GNU build-id that identifies a binary and its debug file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct Elf Elf;

using OVLinuxBuildId = std::vector<uint8_t>;

// Opens `path` read-only without blocking (a FIFO or device never stalls the
// caller) and keeps it only when it is a regular file. Returns the descriptor
// (close-on-exec) or -1.
int OVLinuxOpenRegularFile(const char* path);

// The GNU build-id in raw ELF note data (a sequence of Elf_Nhdr records in
// host byte order, as in /sys/kernel/notes); absent when there is none or the
// data is damaged.
std::optional<OVLinuxBuildId> OVLinuxBuildIdFromNotes(const uint8_t* data, size_t size);

// The GNU build-id of an opened ELF, from its note segments or, when it has no
// program headers (a debug file may have none loaded), its note sections.
std::optional<OVLinuxBuildId> OVLinuxBuildIdOfElf(Elf* elf);

// The build-id of the ELF file at `path`; absent for anything else.
std::optional<OVLinuxBuildId> OVLinuxBuildIdOfFile(const std::string& path);

// The UUID of a binary: the first 16 bytes of its build-id, zero-padded when
// the build-id is shorter.
std::array<uint8_t, 16> OVLinuxUUIDBytesForBuildId(const OVLinuxBuildId& buildId);

// Lower-case hexadecimal text of a build-id, as used in .build-id paths.
std::string OVLinuxBuildIdHex(const OVLinuxBuildId& buildId);
