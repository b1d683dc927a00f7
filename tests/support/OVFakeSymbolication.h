// Table-driven fakes of the symbolication service: owners described by plain
// structs (name, path, UUID, base, segments, sections, symbols, source
// infos), grouped into symbolicators, served per pid, for the kernel and per
// path. Addresses in the tables are absolute addresses in the task.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/OVSymbolicationService.h"

// Serves both region tables of an owner. OVFakeRegion::range returns start and size unchanged, so
// start is never an offset from the owner's baseAddress.
struct OVFakeRegionRow {
    std::string name;
    uint64_t start = 0;
    uint64_t size = 0;
};

// An absent name stands for a symbol without a name, which callers can tell apart from a symbol
// whose name is an empty string.
struct OVFakeSymbolRow {
    uint64_t start = 0;
    uint64_t length = 0;
    std::optional<std::string> name;
};

// The range of a row is separate from the symbol ranges: a symbol can have several source rows, or
// none, and nothing in the row ties it to a symbol.
struct OVFakeSourceRow {
    uint64_t start = 0;
    uint64_t length = 0;
    std::optional<std::string> file;
    uint32_t line = 0;
    uint32_t column = 0;
};

// The optional fields reach callers exactly as set here, so a test leaves one out to model an
// owner that lacks that piece of information. The four flags are independent booleans, and all of
// them start as false.
struct OVFakeOwnerDesc {
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::array<uint8_t, 16>> uuid;
    // Returned as given by OVFakeOwner::baseAddress. It is set apart from the segments, so a table
    // whose owner should start at its first segment must repeat that address here.
    uint64_t baseAddress = 0;
    std::optional<std::string> version;
    std::vector<OVFakeRegionRow> segments;
    // Further regions that forEachRegion reports after the segments.
    std::vector<OVFakeRegionRow> sections;
    std::vector<OVFakeSymbolRow> symbols;
    std::vector<OVFakeSourceRow> sourceInfos;
    bool isDsym = false;
    bool isSharedCache = false;
    bool isMainExecutable = false;
    bool isCommpage = false;
};

// 16 UUID bytes from canonical text; all zero when the text is not a UUID.
std::array<uint8_t, 16> OVFakeUUIDBytes(const char* text);

// Keeps its own copy of the row, so a region that a caller still holds stays usable after the
// owner or the descriptor has gone.
class OVFakeRegion final : public OVSymRegion {
public:
    explicit OVFakeRegion(OVFakeRegionRow desc) : desc_(std::move(desc)) {}
    std::string name() const override { return desc_.name; }
    OVSymRange range() const override { return {desc_.start, desc_.size}; }

private:
    OVFakeRegionRow desc_;
};

class OVFakeSourceInfo final : public OVSymSourceInfo {
public:
    explicit OVFakeSourceInfo(OVFakeSourceRow desc) : desc_(std::move(desc)) {}
    std::optional<std::string> fileName() const override { return desc_.file; }
    uint32_t lineNumber() const override { return desc_.line; }
    uint32_t columnNumber() const override { return desc_.column; }
    OVSymRange range() const override { return {desc_.start, desc_.length}; }

private:
    OVFakeSourceRow desc_;
};

// The owner holds its symbols through shared pointers, so the way back is a weak pointer. A shared
// pointer here would make a cycle, and neither object would ever be freed.
class OVFakeSymbol final : public OVSymSymbol {
public:
    OVFakeSymbol(OVFakeSymbolRow desc, std::weak_ptr<const OVSymOwner> owner)
        : desc_(std::move(desc)), owner_(std::move(owner)) {}
    OVSymRange range() const override { return {desc_.start, desc_.length}; }
    std::optional<std::string> name() const override { return desc_.name; }
    // Gives null once the last shared pointer to the owner is gone. A test that follows a symbol
    // back to its owner must keep the owner, or a symbolicator that holds it, alive.
    std::shared_ptr<const OVSymOwner> owner() const override { return owner_.lock(); }

private:
    OVFakeSymbolRow desc_;
    std::weak_ptr<const OVSymOwner> owner_;
};

// Lookups by address return the first table entry whose range contains the
// address, the same object every time.
class OVFakeOwner final : public OVSymOwner {
public:
    // Symbols need a weak pointer to their owner, and that exists only once a shared pointer
    // manages the object. The symbol table therefore cannot be filled in the constructor and needs
    // this second step.
    static std::shared_ptr<OVFakeOwner> make(OVFakeOwnerDesc desc);

    // The reference points into the owner and is valid only as long as the owner lives.
    const OVFakeOwnerDesc& desc() const { return desc_; }
    // True when one of the owner's segments contains the address.
    bool containsAddress(uint64_t address) const;

    std::optional<std::string> name() const override { return desc_.name; }
    std::optional<std::string> path() const override { return desc_.path; }
    std::optional<std::array<uint8_t, 16>> uuidBytes() const override { return desc_.uuid; }
    uint64_t baseAddress() const override { return desc_.baseAddress; }
    std::optional<std::string> version() const override { return desc_.version; }
    bool isDsym() const override { return desc_.isDsym; }
    bool isSharedCache() const override { return desc_.isSharedCache; }
    bool isMainExecutable() const override { return desc_.isMainExecutable; }
    bool isCommpage() const override { return desc_.isCommpage; }

    OVSymSymbolRef symbolForAddress(uint64_t address) const override;
    OVSymSourceInfoRef sourceInfoForAddress(uint64_t address) const override;
    OVSymRegionRef segmentForAddress(uint64_t address) const override;
    void forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const override;
    void forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const override;

    // Only make() can build one, so the lookup tables are always filled.
    class Key {
        // The constructor of OVFakeOwner is public, so that std::make_shared can reach it, but it
        // asks for a Key, whose own constructor is private and open to OVFakeOwner through this
        // friendship.
        friend class OVFakeOwner;
        Key() = default;
    };
    // Stores the descriptor only; the four object tables below are still empty when it returns.
    OVFakeOwner(Key, OVFakeOwnerDesc desc) : desc_(std::move(desc)) {}

private:
    OVFakeOwnerDesc desc_;
    std::vector<OVSymRegionRef> segments_;
    std::vector<OVSymRegionRef> sections_;
    std::vector<OVSymSymbolRef> symbols_;
    std::vector<OVSymSourceInfoRef> sourceInfos_;
};

// Owners are held by shared pointer, so one owner object can belong to several symbolicators, and
// a test can compare owners by pointer.
class OVFakeSymbolicator final : public OVSymbolicator {
public:
    // Takes owners that already exist, for tests that keep pointers to them or share them; make()
    // starts from descriptors instead.
    explicit OVFakeSymbolicator(std::vector<std::shared_ptr<OVFakeOwner>> owners) : owners_(std::move(owners)) {}
    static std::shared_ptr<OVFakeSymbolicator> make(const std::vector<OVFakeOwnerDesc>& owners);

    const std::vector<std::shared_ptr<OVFakeOwner>>& owners() const { return owners_; }

    // C++ takes a default argument from the static type of the call, not from the override that
    // runs. A default declared here and one in the interface must therefore have the same value.
    OVSymOwnerRef ownerForAddress(uint64_t address, uint64_t time = kOVSymTimeNow) const override;
    // The parameter is really a plain pointer, so the compiler does not check the length; the
    // caller must supply 16 readable bytes.
    OVSymOwnerRef ownerForUUID(const uint8_t uuid[16], uint64_t time = kOVSymTimeNow) const override;
    OVSymOwnerRef ownerForName(const std::string& name, uint64_t time = kOVSymTimeNow) const override;
    void forEachOwner(const std::function<void(const OVSymOwnerRef&)>& fn,
                      uint64_t time = kOVSymTimeNow) const override;
    void forEachSegment(const std::function<void(const OVSymOwnerRef&, const OVSymRegionRef&)>& fn,
                        uint64_t time = kOVSymTimeNow) const override;

private:
    std::vector<std::shared_ptr<OVFakeOwner>> owners_;
};

// Serves the symbolicators it was given and counts the requests, so tests
// can check what a cache asked for. Thread-safe.
class OVFakeSymbolicationService final : public OVSymbolicationService {
public:
    void setSymbolicatorForPid(int32_t pid, OVSymbolicatorRef symbolicator);
    void setKernelSymbolicator(OVSymbolicatorRef symbolicator);
    void setSymbolicatorsForPath(const std::string& path, std::vector<OVSymbolicatorRef> symbolicators);
    void setArchitectureFamilyName(int32_t cpuType, int32_t cpuSubtype, std::string name);
    void setCurrentArchitecture(std::string name);

    int requestsForPid(int32_t pid) const;
    int kernelRequests() const;
    int requestsForPath(const std::string& path) const;

    OVSymbolicatorRef createSymbolicatorForPid(int32_t pid) override;
    OVSymbolicatorRef createKernelSymbolicator() override;
    int createSymbolicatorsForPath(const std::string& path,
                                   const std::function<void(const OVSymbolicatorRef&)>& fn) override;
    std::string architectureFamilyName(int32_t cpuType, int32_t cpuSubtype) override;
    std::string currentArchitecture() override;

private:
    // Mutable so that the const counter getters can lock it as well.
    mutable std::mutex mutex_;
    std::map<int32_t, OVSymbolicatorRef> pids_;
    OVSymbolicatorRef kernel_;
    std::map<std::string, std::vector<OVSymbolicatorRef>> paths_;
    // The key is the pair of type and subtype, so two subtypes of one CPU type are separate
    // entries.
    std::map<std::pair<int32_t, int32_t>, std::string> architectures_;
    std::string currentArchitecture_ = "x86_64";
    // Request counts are kept apart from the symbolicator tables, so a pid can have a count
    // without having a symbolicator.
    std::map<int32_t, int> pidRequests_;
    int kernelRequests_ = 0;
    std::map<std::string, int> pathRequests_;
};

// Installs a service for the lifetime of the object, then the default again.
class OVScopedSymbolicationService {
public:
    // Only the address is passed on, so the service must outlive this object. Declare the service
    // first: locals are destroyed in reverse order, and the guard then goes before it.
    explicit OVScopedSymbolicationService(OVSymbolicationService& service) { OVSetSymbolicationService(&service); }
    // Scopes do not nest: when an inner one ends, the default service is in place, not the service
    // of the outer scope.
    ~OVScopedSymbolicationService() { OVSetSymbolicationService(nullptr); }
    // A copy would run the destructor a second time and could reset the service while another
    // guard is still in use.
    OVScopedSymbolicationService(const OVScopedSymbolicationService&) = delete;
    OVScopedSymbolicationService& operator=(const OVScopedSymbolicationService&) = delete;
};
