// The binary images of a live process: one entry per ELF file mapped into it
// (and the vdso), with its load address and build-id.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/OVLinuxProcFacts.h"

struct OVLinuxImage {
    uint64_t loadAddress = 0;            // lowest mapping of the file
    std::array<uint8_t, 16> uuid{};      // first 16 bytes of the build-id, zero-padded
    std::vector<uint8_t> buildId;        // the whole build-id
    std::string path;
    bool isMainExecutable = false;
};

// ELF class and build-id of one file.
struct OVLinuxElfIdentity {
    bool is64Bit = false;
    std::vector<uint8_t> buildId;
};

// Reads the identity of an ELF file from an open descriptor; empty when it is
// not an ELF file. Results are cached by device, inode, size and mtime.
std::optional<OVLinuxElfIdentity> OVLinuxElfIdentityOfFd(int fd);

// ELF class and build-id of the process's main executable.
std::optional<OVLinuxElfIdentity> OVLinuxExecutableIdentity(pid_t pid);

// Images of a process from its parsed maps. Files that are not ELF files or
// carry no build-id are left out (their UUID would be meaningless). The main
// executable comes first; the others follow in address order.
std::vector<OVLinuxImage> OVLinuxCollectImages(pid_t pid, const std::vector<OVLinuxMapsEntry>& maps);

// Copies bytes from the address space of `pid` (process_vm_readv); returns
// the number of bytes read, 0 on failure.
size_t OVLinuxReadProcessMemory(pid_t pid, uint64_t address, void* out, size_t size);
