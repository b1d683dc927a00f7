/*
 * Resolves the symbolic lines of a thread's kernel stack file to addresses. fromText reduces a
 * kallsyms listing to a sorted array of name hashes and addresses, which addressOf searches by
 * halving; resolveStackLine splits a line into name and offset and adds the offset to the address
 * found. OVLinuxReadKernelStack applies this line by line to one thread. Throughout, address 0
 * means "unknown", so failures need no separate signal.
 */
#include "platform/linux/OVLinuxKernelSymbols.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/linux/OVLinuxProcFacts.h"

namespace {

// A file longer than its bound is cut there, not rejected, so symbols past this point would simply
// be unknown.
constexpr size_t kKallsymsMaxBytes = 64u << 20;
constexpr size_t kStackFileMaxBytes = 16384;

// fromText and addressOf must both hash through this function, or lookups would miss.
uint64_t hashName(std::string_view name) {
    // 64-bit FNV-1a: enough to keep the ~10^5 kernel symbol names apart.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Returns a view without the newline and moves `text` past it: "a\nb" gives "a" and leaves "b".
// Nothing is copied, so the underlying text must stay alive.
std::string_view nextLine(std::string_view& text) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    return line;
}

bool parseHex(std::string_view s, uint64_t& value) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    // The whole string must be digits: "0x1f" and "1f" both give 31, while "1f/" fails.
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

const OVLinuxKernelSymbols& OVLinuxKernelSymbols::shared() {
    static OVLinuxKernelSymbols* table = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string text;
        // A failed read leaves an empty table for the rest of the process, since call_once does
        // not run the loader again.
        if (!OVLinuxReadBoundedFile("/proc/kallsyms", kKallsymsMaxBytes, text)) text.clear();
        table = new OVLinuxKernelSymbols(fromText(text));  // never destroyed
    });
    return *table;
}

OVLinuxKernelSymbols OVLinuxKernelSymbols::fromText(std::string_view text) {
    OVLinuxKernelSymbols table;
    bool anyNonZero = false;
    while (!text.empty()) {
        std::string_view line = nextLine(text);
        // "ffffffff81000000 T _stext" or "... t name\t[module]"
        size_t sp1 = line.find(' ');
        // The name starts three characters after the first space (space, type, space). The length
        // check also keeps the substr below from throwing on a short line.
        if (sp1 == std::string_view::npos || sp1 + 3 > line.size()) continue;
        uint64_t addr = 0;
        if (!parseHex(line.substr(0, sp1), addr)) continue;
        std::string_view name = line.substr(sp1 + 3);
        // Cuts the "\t[module]" suffix, so module symbols are found by their bare name, like those
        // of the kernel.
        size_t cut = name.find_first_of(" \t");
        if (cut != std::string_view::npos) name = name.substr(0, cut);
        if (name.empty()) continue;
        if (addr != 0) anyNonZero = true;
        table.entries_.emplace_back(hashName(name), addr);
    }
    // Hidden addresses read as all zeros: such a table resolves nothing.
    if (!anyNonZero) {
        table.entries_.clear();
        return table;
    }
    // Keep the first address of a name that appears more than once.
    std::stable_sort(table.entries_.begin(), table.entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // unique keeps the first of each run of equal hashes; the stable sort made that the one listed
    // first.
    table.entries_.erase(std::unique(table.entries_.begin(), table.entries_.end(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; }),
                         table.entries_.end());
    table.entries_.shrink_to_fit();
    return table;
}

uint64_t OVLinuxKernelSymbols::addressOf(std::string_view name) const {
    uint64_t h = hashName(name);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), h,
                               [](const auto& e, uint64_t key) { return e.first < key; });
    // The hash alone decides a match. A symbol listed with address 0 looks the same to the caller
    // as one not found.
    return it != entries_.end() && it->first == h ? it->second : 0;
}

uint64_t OVLinuxKernelSymbols::resolveStackLine(std::string_view line) const {
    // "[<0>] name+0x1f/0x90" (the bracket holds an address only when the
    // kernel lets us see it; the symbol form is always there).
    size_t close = line.find("] ");
    if (close == std::string_view::npos) return 0;
    std::string_view rest = line.substr(close + 2);
    // For "[<0>] foo+0x1f/0x90" the name is "foo" and the offset text "0x1f"; with foo at 0x1000
    // the result is 0x101f. The size after the slash, and any module after it, is ignored.
    size_t plus = rest.rfind('+');
    if (plus == std::string_view::npos || plus == 0) return 0;
    std::string_view name = rest.substr(0, plus);
    std::string_view off = rest.substr(plus + 1);
    size_t slash = off.find('/');
    if (slash == std::string_view::npos) return 0;
    uint64_t offset = 0;
    if (!parseHex(off.substr(0, slash), offset)) return 0;
    uint64_t base = addressOf(name);
    return base ? base + offset : 0;
}

std::vector<uint64_t> OVLinuxReadKernelStack(pid_t pid, pid_t tid, const OVLinuxKernelSymbols& symbols,
                                             size_t maxFrames) {
    std::vector<uint64_t> frames;
    if (symbols.empty()) return frames;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stack", pid, tid);
    std::string text;
    if (!OVLinuxReadProcRecord(path, kStackFileMaxBytes, text)) return frames;
    std::string_view rest(text);
    // Lines that do not resolve are left out and do not count towards maxFrames.
    while (!rest.empty() && frames.size() < maxFrames) {
        std::string_view line = nextLine(rest);
        if (line.empty()) continue;
        uint64_t addr = symbols.resolveStackLine(line);
        if (addr) frames.push_back(addr);
    }
    return frames;
}
