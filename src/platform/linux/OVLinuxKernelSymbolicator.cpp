/*
 * Turns a kallsyms listing into symbol owners that can be searched by address. createFromText
 * parses the lines, groups the symbols by module, works out a text range for each group, then
 * wraps each group in a KernelOwner and trims the owners' ranges so that they do not overlap.
 * create feeds it the live system's files and shares the result through a weak pointer guarded by
 * a mutex. A bad line is skipped; only a listing without a single non-zero address makes
 * createFromText return null.
 */
#include "platform/linux/OVLinuxKernelSymbolicator.h"

#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/OVLinuxElfFile.h"
#include "platform/linux/OVLinuxOwnerList.h"
#include "platform/linux/OVLinuxProcessMaps.h"
#include "platform/linux/OVLinuxSymHandles.h"
#include "platform/linux/OVLinuxSymbolTable.h"

namespace {

// The kernel image or one module.
class KernelOwner final : public OVSymOwner, public std::enable_shared_from_this<KernelOwner> {
public:
    // Needs textEnd >= textStart, because the region stores a length and the unsigned subtraction
    // would wrap. createFromText clamps the end before calling.
    KernelOwner(std::string name, std::optional<OVLinuxBuildId> buildId, bool isKernel,
                std::vector<OVLinuxSymbolTable::Candidate>& candidates, uint64_t textStart, uint64_t textEnd)
        : name_(std::move(name)), buildId_(std::move(buildId)), isKernel_(isKernel), symbols_(candidates, {}),
          text_(std::make_shared<OVLinuxSymRegion>("__TEXT", OVSymRange{textStart, textEnd - textStart})) {}

    std::optional<std::string> name() const override { return name_; }
    std::optional<std::string> path() const override { return std::nullopt; }
    std::optional<std::array<uint8_t, 16>> uuidBytes() const override {
        if (!buildId_) return std::nullopt;
        return OVLinuxUUIDBytesForBuildId(*buildId_);
    }
    // The start of the text region, not the lowest symbol; it is 0 for a module that listed no
    // text symbols.
    uint64_t baseAddress() const override { return text_->range().location; }
    std::optional<std::string> version() const override { return std::nullopt; }
    bool isMainExecutable() const override { return isKernel_; }
    std::optional<std::vector<uint8_t>> buildId() const override { return buildId_; }

    // Calls shared_from_this, so the owner must already be held by a shared_ptr; on a bare object
    // this would throw.
    OVSymSymbolRef symbolForAddress(uint64_t address) const override {
        const OVLinuxSymbolTable::Entry* e = symbols_.lookup(address);
        if (!e) return nullptr;
        return std::make_shared<OVLinuxSymSymbol>(OVSymRange{e->start, e->end - e->start}, symbols_.nameOf(*e),
                                                  shared_from_this());
    }
    OVSymSourceInfoRef sourceInfoForAddress(uint64_t) const override { return nullptr; }
    // The text region is the one segment known here, so an address in a data symbol can have a
    // symbol and still get null from this method.
    OVSymRegionRef segmentForAddress(uint64_t address) const override {
        return text_->range().containsAddress(address) ? text_ : nullptr;
    }
    void forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const override { fn(text_); }
    void forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const override { fn(text_); }

    // With highest(), gives the span that createFromText registers for this owner. An empty table
    // yields 0 and 0, an empty range that OVLinuxOwnerList drops.
    uint64_t lowest() const { return symbols_.entries().empty() ? 0 : symbols_.entries().front().start; }
    uint64_t highest() const { return symbols_.entries().empty() ? 0 : symbols_.entries().back().end; }

private:
    std::string name_;
    std::optional<OVLinuxBuildId> buildId_;
    bool isKernel_;
    OVLinuxSymbolTable symbols_;
    OVSymRegionRef text_;
};

// The views point into the listing being parsed and are valid only while that text is.
struct ParsedSymbol {
    uint64_t address;
    char type;
    std::string_view name;
    std::string_view module;
};

// Weak symbols (w, W) count as text too; symbols of other types are still recorded but do not
// widen a module's text range.
bool isTextType(char t) { return t == 't' || t == 'T' || t == 'w' || t == 'W'; }

// One "address type name [module]" line; false for anything else.
bool parseKallsymsLine(std::string_view line, ParsedSymbol& out) {
    uint64_t addr = 0;
    // Parsing stops at the first non-hex character. For "ffffffff81000000 T _stext" the rest is "
    // T _stext", which puts the type at index 1 and the name at index 3.
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), addr, 16);
    if (ec != std::errc() || p == line.data()) return false;
    line.remove_prefix(static_cast<size_t>(p - line.data()));
    // Four characters are the minimum: space, type, space and one character of name.
    if (line.size() < 4 || line[0] != ' ' || line[2] != ' ') return false;
    out.address = addr;
    out.type = line[1];
    line.remove_prefix(3);
    size_t tab = line.find('\t');
    // Without a tab the count is npos, so the whole rest of the line is the name and the module
    // stays empty, which means the kernel.
    out.name = line.substr(0, tab);
    out.module = {};
    if (tab != std::string_view::npos) {
        std::string_view mod = line.substr(tab + 1);
        if (mod.size() >= 2 && mod.front() == '[' && mod.back() == ']') out.module = mod.substr(1, mod.size() - 2);
    }
    return !out.name.empty();
}

std::optional<OVLinuxBuildId> moduleBuildId(const std::string& root, std::string_view module) {
    // The module name becomes a path component, so a slash or a leading dot, which could lead to
    // another directory, is refused. An empty root turns the lookup off.
    if (root.empty() || module.find('/') != std::string_view::npos || module.starts_with(".")) return std::nullopt;
    auto notes = OVLinuxReadProcFile(root + "/" + std::string(module) + "/notes/.note.gnu.build-id", 1 << 16);
    if (!notes) return std::nullopt;
    return OVLinuxBuildIdFromNotes(reinterpret_cast<const uint8_t*>(notes->data()), notes->size());
}

std::mutex gKernelMutex;
// Weak, so the parsed symbols are freed once the last user lets go, and the next create() reads
// them again.
std::weak_ptr<const OVSymbolicator> gKernelSymbolicator;

}  // namespace

OVSymbolicatorRef OVLinuxKernelSymbolicator::createFromText(std::string_view kallsyms, std::string_view kernelNotes,
                                                            const std::string& moduleNotesRoot) {
    std::map<std::string_view, std::vector<OVLinuxSymbolTable::Candidate>> byModule;  // "" is the kernel
    std::map<std::string_view, std::pair<uint64_t, uint64_t>> textRange;
    bool anyAddress = false;
    uint64_t stext = 0, etext = 0;
    while (!kallsyms.empty()) {
        size_t nl = kallsyms.find('\n');
        std::string_view line = kallsyms.substr(0, nl);
        // Consumes the newline as well; a last line without one empties the view and ends the
        // loop.
        kallsyms.remove_prefix(nl == std::string_view::npos ? kallsyms.size() : nl + 1);
        ParsedSymbol s;
        if (!parseKallsymsLine(line, s)) continue;
        if (s.address == 0) continue;
        // Set before the type filter: a listing with only absolute symbols gives a symbolicator
        // without owners, not null.
        anyAddress = true;
        // Absolute and undefined symbols are not locations in code or data.
        if (s.type == 'a' || s.type == 'A' || s.type == 'U' || s.type == 'u') continue;
        // The module must be empty here, as a module's own symbol of this name must not move the
        // kernel's bounds.
        if (s.module.empty() && s.name == "_stext") stext = s.address;
        if (s.module.empty() && s.name == "_etext") etext = s.address;
        bool global = s.type >= 'A' && s.type <= 'Z';
        // The listing has no sizes, so 0 is passed as the size. An upper-case type letter marks
        // the symbol as global.
        byModule[s.module].push_back({s.address, 0, s.name, global});
        if (isTextType(s.type)) {
            // The first text symbol sets both ends and later ones widen them: 0x2000, 0x1000,
            // 0x3000 end as {0x1000, 0x3000}. The upper end is the start of the highest symbol,
            // not its end.
            auto [it, inserted] = textRange.try_emplace(s.module, s.address, s.address);
            it->second.first = std::min(it->second.first, s.address);
            it->second.second = std::max(it->second.second, s.address);
        }
    }
    if (!anyAddress) return nullptr;

    std::vector<OVLinuxOwnerList::Entry> entries;
    for (auto& [module, candidates] : byModule) {
        bool isKernel = module.empty();
        // A module with data symbols only has no entry in textRange and gets an empty range at 0.
        auto range = textRange.count(module) ? textRange[module] : std::pair<uint64_t, uint64_t>{0, 0};
        uint64_t textStart = range.first, textEnd = range.second;
        // The linker's own bounds are preferred for the kernel, but only when both were seen and
        // are in order; otherwise the range gathered from the symbols stands.
        if (isKernel && stext && etext > stext) {
            textStart = stext;
            textEnd = etext;
        }
        std::optional<OVLinuxBuildId> buildId =
            isKernel ? OVLinuxBuildIdFromNotes(reinterpret_cast<const uint8_t*>(kernelNotes.data()), kernelNotes.size())
                     : moduleBuildId(moduleNotesRoot, module);
        auto owner = std::make_shared<KernelOwner>(isKernel ? std::string("kernel") : std::string(module),
                                                   std::move(buildId), isKernel, candidates, textStart,
                                                   std::max(textEnd, textStart));
        // The range registered for lookup spans all of the owner's symbols, data included, so it
        // can be wider than its text region.
        entries.push_back({owner->lowest(), owner->highest(), owner});
    }
    // Module symbols lie between kernel symbols' addresses only by accident of
    // layout; the owner list must not overlap, so each range stops at the next.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // Needs the sort above. An owner at [0x1000, 0x9000) followed by one starting at 0x5000 is cut
    // to [0x1000, 0x5000). If two start at the same address, the first becomes empty and the owner
    // list drops it.
    for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].end = std::min(entries[i].end, entries[i + 1].start);
    return std::make_shared<OVLinuxStaticSymbolicator>(std::make_shared<OVLinuxOwnerList>(std::move(entries)));
}

OVSymbolicatorRef OVLinuxKernelSymbolicator::create() {
    // The kernel's symbols do not change while it runs (modules aside): keep
    // one symbolicator while anyone holds it.
    std::lock_guard<std::mutex> lock(gKernelMutex);
    // The lock is held through the whole build, so callers arriving together wait for one parse
    // and share its result.
    if (auto existing = gKernelSymbolicator.lock()) return existing;
    std::optional<std::string> kallsyms = OVLinuxReadProcFile("/proc/kallsyms", 256u << 20);
    if (!kallsyms) return nullptr;
    // Unreadable notes do not stop the build; the kernel owner is then made from an empty note
    // text.
    std::string notes = OVLinuxReadProcFile("/sys/kernel/notes", 1 << 16).value_or(std::string());
    OVSymbolicatorRef symbolicator = createFromText(*kallsyms, notes, "/sys/module");
    // A null result is stored too, which leaves the weak pointer empty, so the next call tries
    // again.
    gKernelSymbolicator = symbolicator;
    return symbolicator;
}
