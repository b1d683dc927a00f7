// Facts about live processes and threads read from /proc. Every read is
// bounded in size and every field is checked before use: a process may exit
// or change between two reads, and damaged text gives an empty result.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reads at most `maxBytes` of a file (retrying on EINTR). False when it
// cannot be opened or read; `out` then holds nothing meaningful.
bool OVLinuxReadBoundedFile(const char* path, size_t maxBytes, std::string& out);

// The same for /proc files that the kernel generates in one piece (stat,
// schedstat, stack): a read that returns less than asked for has reached the
// end, which saves the second read per file on hot paths. Descriptors of
// recently read records stay open in a small process-wide cache and are read
// again from offset 0, which saves the open and close per file on repeated
// stackshots; a record whose thread has gone is opened afresh.
bool OVLinuxReadProcRecord(const char* path, size_t maxBytes, std::string& out);

// Fields of /proc/PID/stat or /proc/PID/task/TID/stat that the stackshot uses.
struct OVLinuxStat {
    char state = '?';           // field 3, the state letter
    int32_t ppid = 0;           // field 4
    uint64_t flags = 0;         // field 9, the kernel's PF_* bits
    uint64_t minorFaults = 0;   // field 10
    uint64_t majorFaults = 0;   // field 12
    uint64_t userTicks = 0;     // field 14
    uint64_t systemTicks = 0;   // field 15
    int64_t priority = 0;       // field 18
    int64_t nice = 0;           // field 19
    int64_t threadCount = 0;    // field 20
    uint64_t startTime = 0;     // field 22, clock ticks after boot
    int64_t residentPages = 0;  // field 24
    uint64_t rtPriority = 0;    // field 40
    uint64_t policy = 0;        // field 41
    std::string comm;           // field 2 without the parentheses
};

// Parses stat text. The command name is found by the last ')' because it
// may itself contain spaces and parentheses.
std::optional<OVLinuxStat> OVLinuxParseStat(const std::string& text);
std::optional<OVLinuxStat> OVLinuxReadStat(pid_t pid, pid_t tid = 0);

// First field of schedstat: nanoseconds spent on a CPU.
std::optional<uint64_t> OVLinuxReadScheduledNanoseconds(pid_t pid, pid_t tid);

// The thread's name (comm), without the trailing newline.
std::optional<std::string> OVLinuxReadThreadName(pid_t pid, pid_t tid);

// Thread ids of a process, ascending. Empty when the process is gone.
std::vector<pid_t> OVLinuxListThreads(pid_t pid);

// Every numeric entry of /proc, ascending.
std::vector<pid_t> OVLinuxListProcesses();

// True for kernel threads (PF_KTHREAD), which have no user space.
bool OVLinuxIsKernelThread(const OVLinuxStat& stat);

// One line of /proc/PID/maps.
struct OVLinuxMapsEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    uint64_t inode = 0;
    uint32_t devMajor = 0;
    uint32_t devMinor = 0;
    bool readable = false;
    bool executable = false;
    std::string path;  // empty for anonymous mappings; "[stack]", "[vdso]" and the like kept
};

// Parses maps text; malformed lines are skipped.
std::vector<OVLinuxMapsEntry> OVLinuxParseMapsEntries(const std::string& text);

// Unique id of a process instance: its start time in clock ticks after boot
// in the high bits and its pid in the low 22 bits (pid_max is at most 2^22).
uint64_t OVLinuxProcessUniqueId(pid_t pid, uint64_t startTime);

// Run-state bits of the stackshot thread record for a Linux state letter.
int32_t OVLinuxRunStateForStateLetter(char state);
