/*
 * Builds the shared description of one binary, from a UUID and path or from a symbolication
 * service owner, and keeps the symbols resolved in it. An owner made with little data can be
 * completed later by the incorporate methods, which keep a name, path or version already present.
 * Resolved symbols sit in a list sorted by start offset, so a lookup is a binary search followed
 * by a range check. A second list of old symbols is searched separately. Text properties and the
 * resolved symbols have separate locks, while the old list is used without one.
 */
#include "symbols/OVSymbolOwner.h"

#include <algorithm>
#include <cstring>

#include "symbols/OVKRRefWrapper.h"
#include "symbols/OVSymbolFormat.h"
#include "utilities/OVTextRange.h"

namespace {

// The last component of a path: trailing slashes are ignored; "/" stays "/".
std::string lastPathComponent(const std::string& path) {
    // For "/a/bc/" the last character that is not a slash is at 4 and the slash before it at 2, so
    // two characters from 3 are taken: "bc".
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : std::string("/");
    size_t slash = path.rfind('/', end);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

const OVUUID* uuidOf(const OVSymOwnerRef& owner) {
    // A service owner may lack UUID bytes, so an owner built from one can have a null UUID, unlike
    // one built by initWithUUID.
    auto bytes = owner->uuidBytes();
    return bytes ? uuidForBytes(bytes->data()) : nullptr;
}

}  // namespace

uint64_t OVSymbolOwner::textSegmentLengthOfKRSymbolOwner(const OVSymOwnerRef& owner) {
    // Offsets into an owner count from its base address, and the text
    // length gates such offsets. An ELF binary's executable segment usually
    // follows a read-only one, so the text is measured from the base to its
    // end: the bare length would turn away most of the text.
    OVSymRange text = KRSymbolOwnerGetRangeOfText_SP(owner);
    // Returned early because an empty range has no end worth measuring; 0 keeps its meaning of an
    // unknown length.
    if (text.length == 0) return 0;
    const uint64_t base = owner->baseAddress();
    // Text below the base cannot be measured from it without risking a wrapped subtraction, so the
    // bare length is used.
    if (text.location < base) return text.length;
    // With base 0x1000 and text from 0x3000 to 0x8000 this gives 0x7000, where the bare length
    // would be 0x5000 and would refuse offset 0x6000.
    return text.end() - base;
}

std::optional<std::string> OVSymbolOwner::ownPathOf(const OVSymOwnerRef& owner, std::optional<std::string> path) {
    if (path) return path;
    // The path of a debug-symbol file is not the binary's path. Leaving it absent lets a later
    // incorporate call supply the real one.
    if (owner->isDsym()) return std::nullopt;
    return owner->path();
}

std::shared_ptr<OVSymbolOwner> OVSymbolOwner::initWithUUID(const OVUUID* uuid, std::optional<std::string> path) {
    if (!uuid) return nullptr;
    auto owner = std::make_shared<OVSymbolOwner>();
    owner->uuid_.store(uuid);
    if (path) owner->name_ = lastPathComponent(*path);
    owner->path_ = std::move(path);
    owner->gatherBundleInfo();
    return owner;
}

std::shared_ptr<OVSymbolOwner> OVSymbolOwner::initWithKRSymbolOwnerRef(const OVSymOwnerRef& kr,
                                                                        std::optional<std::string> path) {
    if (!kr) return nullptr;
    auto owner = std::make_shared<OVSymbolOwner>();
    owner->uuid_.store(uuidOf(kr));
    // Debug-symbol files are stored under their build-id, so their own file
    // name says nothing; the binary's path, when known, names the owner.
    owner->name_ = kr->isDsym() && path ? std::optional<std::string>(lastPathComponent(*path)) : kr->name();
    owner->textSegmentLength_.store(textSegmentLengthOfKRSymbolOwner(kr));
    // The path is moved away here, so the name has to be derived from it first.
    owner->path_ = ownPathOf(kr, std::move(path));
    owner->binaryVersion_ = kr->version();
    owner->gatherBundleInfo();
    return owner;
}

std::shared_ptr<OVSymbolOwner> OVSymbolOwner::initWithOVKRSymbolOwner(const OVKRSymbolOwnerWrapper* wrapper) {
    if (!wrapper) return nullptr;
    return initWithKRSymbolOwnerRef(wrapper->krRef(), wrapper->copiedPath());
}

void OVSymbolOwner::incorporateDataFromKRSymbolOwner(const OVSymOwnerRef& kr, std::optional<std::string> path) {
    if (!kr) return;
    // The text length is replaced on each call, whereas the fields below are filled only when
    // absent. The UUID is neither set nor compared, so the caller must pass the service owner of
    // this same binary.
    textSegmentLength_.store(textSegmentLengthOfKRSymbolOwner(kr));
    bool pathWasSet = false;
    {
        std::lock_guard<std::mutex> guard(propertiesLock_);
        if (!name_) name_ = kr->isDsym() && path ? std::optional<std::string>(lastPathComponent(*path)) : kr->name();
        if (!binaryVersion_) binaryVersion_ = kr->version();
        if (!path_) {
            path_ = ownPathOf(kr, std::move(path));
            pathWasSet = path_.has_value();
        }
    }
    // Called after the lock is released: propertiesLock_ is not recursive, and the property
    // getters and setters take it themselves.
    if (pathWasSet) gatherBundleInfo();
}

void OVSymbolOwner::incorporateDataFromOVKRSymbolOwner(const OVKRSymbolOwnerWrapper* wrapper) {
    if (!wrapper) return;
    incorporateDataFromKRSymbolOwner(wrapper->krRef(), wrapper->copiedPath());
}

void OVSymbolOwner::gatherBundleInfo() {
    // Only absolute paths could name a file inside a bundle; no Linux binary
    // lives in one, so the bundle fields stay absent.
}

std::shared_ptr<OVSymbol> OVSymbolOwner::addSymbol(const std::shared_ptr<OVSymbol>& symbol) {
    if (!symbol) return nullptr;
    // The search and the insertion share one exclusive lock, so two threads cannot both add a
    // symbol at the same offset. The first one stays, and later callers should go on with the
    // returned symbol instead of their own.
    std::unique_lock<std::shared_mutex> guard(symbolsLock_);
    uint64_t offset = symbol->offsetIntoOwner();
    auto at = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                               [](uint64_t o, const std::shared_ptr<OVSymbol>& s) { return o < s->offsetIntoOwner(); });
    if (at != symbols_.begin() && (*(at - 1))->offsetIntoOwner() == offset) {
        return *(at - 1);
    }
    symbols_.insert(at, symbol);
    return symbol;
}

std::shared_ptr<OVSymbol> OVSymbolOwner::containing(const SymbolList& symbols, uint64_t o) {
    auto at = std::upper_bound(symbols.begin(), symbols.end(), o,
                               [](uint64_t v, const std::shared_ptr<OVSymbol>& s) { return v < s->offsetIntoOwner(); });
    if (at == symbols.begin()) return nullptr;
    const auto& candidate = *(at - 1);
    // Only the nearest symbol starting at or below the offset is tested. With symbols starting at
    // 0x10 and 0x40, offset 0x25 checks the first; if that one ends before 0x25 the result is
    // null, even if an earlier, longer symbol would cover it.
    return candidate->containsOffsetIntoSymbolOwner(o) ? candidate : nullptr;
}

std::shared_ptr<OVSymbol> OVSymbolOwner::symbolContainingOffsetIntoSymbolOwner(uint64_t o) const {
    std::shared_lock<std::shared_mutex> guard(symbolsLock_);
    return containing(symbols_, o);
}

std::shared_ptr<OVSymbol> OVSymbolOwner::oldSymbolContainingOffsetIntoSymbolOwner(uint64_t o) const {
    // No lock is taken for the old symbols, so setOldSymbols must not run while another thread may
    // be searching them.
    return containing(oldSymbols_, o);
}

bool OVSymbolOwner::containsSymbol(const OVSymbol* symbol) const {
    if (!symbol) return false;
    // Matches by object identity: a different symbol object with the same offset and name does not
    // count.
    auto same = [symbol](const std::shared_ptr<OVSymbol>& s) { return s.get() == symbol; };
    if (std::any_of(oldSymbols_.begin(), oldSymbols_.end(), same)) return true;
    std::shared_lock<std::shared_mutex> guard(symbolsLock_);
    return std::any_of(symbols_.begin(), symbols_.end(), same);
}

int OVSymbolOwner::compareInfoRichnessToSymbolOwner(const OVSymbolOwner* other) const {
    if (!other) return 1;
    if (other == this) return 0;
    auto decide = [](bool mine, bool theirs) { return mine == theirs ? 0 : (mine ? 1 : -1); };
    // Only the presence of a value counts, in the order UUID, name, path. An owner with a name but
    // no path beats one with a path but no name. Each getter releases its lock before the next is
    // taken, so two opposite comparisons cannot deadlock.
    if (int r = decide(uuid() != nullptr, other->uuid() != nullptr)) return r;
    if (int r = decide(name().has_value(), other->name().has_value())) return r;
    return decide(path().has_value(), other->path().has_value());
}

// The getters return copies made under the lock, so no caller holds a reference into a field that
// a setter may replace.
#define OV_OWNER_STRING_PROPERTY(getter, setter, field)                    \
    std::optional<std::string> OVSymbolOwner::getter() const {             \
        std::lock_guard<std::mutex> guard(propertiesLock_);                \
        return field;                                                      \
    }                                                                      \
    void OVSymbolOwner::setter(std::optional<std::string> v) {             \
        std::lock_guard<std::mutex> guard(propertiesLock_);                \
        field = std::move(v);                                              \
    }

OV_OWNER_STRING_PROPERTY(name, setName, name_)
OV_OWNER_STRING_PROPERTY(path, setPath, path_)
OV_OWNER_STRING_PROPERTY(bundleIdentifier, setBundleIdentifier, bundleIdentifier_)
OV_OWNER_STRING_PROPERTY(bundleVersion, setBundleVersion, bundleVersion_)
OV_OWNER_STRING_PROPERTY(bundleShortVersion, setBundleShortVersion, bundleShortVersion_)
OV_OWNER_STRING_PROPERTY(binaryVersion, setBinaryVersion, binaryVersion_)

#undef OV_OWNER_STRING_PROPERTY

OVSymbolOwner::SymbolList OVSymbolOwner::copySymbols() const {
    // The copied list can be walked without the lock, but the symbols in it are still shared with
    // the owner.
    std::shared_lock<std::shared_mutex> guard(symbolsLock_);
    return symbols_;
}

void OVSymbolOwner::setOldSymbols(SymbolList symbols) {
    // Nulls must go first, as the sort and later searches dereference each entry. Symbols with
    // equal offsets are kept, and the one given last is found, because the sort is stable and the
    // search takes the last match.
    std::erase(symbols, nullptr);
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const auto& a, const auto& b) { return a->offsetIntoOwner() < b->offsetIntoOwner(); });
    oldSymbols_ = std::move(symbols);
}

std::string OVSymbolOwner::debugDescription() const {
    const OVUUID* u = uuid();
    // Held in a local so that the text behind c_str() lives until formatting is done.
    auto n = name();
    return OVStringWithFormat("<%s> (%lld) %s", u ? u->string().c_str() : "(null)",
                          static_cast<long long>(textSegmentLength()), n ? n->c_str() : "UNKNOWN");
}
