// Kernel symbol addresses from /proc/kallsyms, used to turn the
// "symbol+offset/size" lines of /proc/PID/task/TID/stack into addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

class OVLinuxKernelSymbols {
public:
    // The process-wide table, loaded once on first use. It is empty when
    // kallsyms hides its addresses (not root, or kptr_restrict).
    static const OVLinuxKernelSymbols& shared();

    // Builds a table from kallsyms text (for tests and for shared()).
    static OVLinuxKernelSymbols fromText(std::string_view text);

    bool empty() const { return entries_.empty(); }
    // Address of a symbol by name; 0 when unknown.
    uint64_t addressOf(std::string_view name) const;

    // Resolves one stack line "[<0>] name+0x1f/0x90 [module]" to an address.
    uint64_t resolveStackLine(std::string_view line) const;

private:
    // (hash of the name, address), sorted by hash. Hashes stand in for the
    // names to keep the table small (about 16 bytes per kernel symbol).
    std::vector<std::pair<uint64_t, uint64_t>> entries_;
};

// Kernel frames of one thread, innermost first, from its stack file. Empty
// when the file cannot be read or the symbols are not known.
std::vector<uint64_t> OVLinuxReadKernelStack(pid_t pid, pid_t tid, const OVLinuxKernelSymbols& symbols,
                                             size_t maxFrames);
