// The symbolication service: symbolicators for live processes, files and the
// kernel, their symbol owners (one per binary image), symbols, source line
// information and regions (segments and sections).
//
// Handles are shared pointers to immutable views; an empty pointer is the
// null handle. Holding a handle keeps what it refers to alive, so a handle
// borrowed from a symbolicator stays valid after the symbolicator goes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct OVSymRange {
    uint64_t location = 0;
    uint64_t length = 0;

    uint64_t end() const { return location + length; }
    bool containsAddress(uint64_t a) const { return length != 0 && a - location < length; }
    bool operator==(const OVSymRange&) const = default;
};

// Lookups take a time; callers pass this "now" sentinel.
inline constexpr uint64_t kOVSymTimeNow = 0x8000000000000000ULL;

class OVSymOwner;

class OVSymRegion {
public:
    virtual ~OVSymRegion() = default;
    virtual std::string name() const = 0;
    virtual OVSymRange range() const = 0;
};

class OVSymSourceInfo {
public:
    virtual ~OVSymSourceInfo() = default;
    virtual std::optional<std::string> fileName() const = 0;
    virtual uint32_t lineNumber() const = 0;
    virtual uint32_t columnNumber() const = 0;
    virtual OVSymRange range() const = 0;
};

class OVSymSymbol {
public:
    virtual ~OVSymSymbol() = default;
    virtual OVSymRange range() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual std::shared_ptr<const OVSymOwner> owner() const = 0;
};

using OVSymRegionRef = std::shared_ptr<const OVSymRegion>;
using OVSymSourceInfoRef = std::shared_ptr<const OVSymSourceInfo>;
using OVSymSymbolRef = std::shared_ptr<const OVSymSymbol>;
using OVSymOwnerRef = std::shared_ptr<const OVSymOwner>;

class OVSymOwner {
public:
    virtual ~OVSymOwner() = default;

    virtual std::optional<std::string> name() const = 0;
    virtual std::optional<std::string> path() const = 0;
    virtual std::optional<std::array<uint8_t, 16>> uuidBytes() const = 0;
    virtual uint64_t baseAddress() const = 0;
    virtual std::optional<std::string> version() const = 0;
    virtual bool isDsym() const { return false; }
    virtual bool isSharedCache() const { return false; }
    virtual bool isMainExecutable() const { return false; }
    virtual bool isCommpage() const { return false; }
    // The binary's full identifier (on Linux its GNU build-id, often 20 bytes),
    // from which the 16 UUID bytes are taken; absent when it has none.
    virtual std::optional<std::vector<uint8_t>> buildId() const { return std::nullopt; }
    // The separate file the debug information was read from; absent when the
    // binary carries its own or none was found.
    virtual std::optional<std::string> debugFilePath() const { return std::nullopt; }

    // Lookups by address in the task the owner was found in.
    virtual OVSymSymbolRef symbolForAddress(uint64_t address) const = 0;
    virtual OVSymSourceInfoRef sourceInfoForAddress(uint64_t address) const = 0;
    virtual OVSymRegionRef segmentForAddress(uint64_t address) const = 0;

    virtual void forEachSegment(const std::function<void(const OVSymRegionRef&)>& fn) const = 0;
    // Every region: segments and sections.
    virtual void forEachRegion(const std::function<void(const OVSymRegionRef&)>& fn) const = 0;
};

class OVSymbolicator {
public:
    virtual ~OVSymbolicator() = default;

    virtual OVSymOwnerRef ownerForAddress(uint64_t address, uint64_t time = kOVSymTimeNow) const = 0;
    virtual OVSymOwnerRef ownerForUUID(const uint8_t uuid[16], uint64_t time = kOVSymTimeNow) const = 0;
    virtual OVSymOwnerRef ownerForName(const std::string& name, uint64_t time = kOVSymTimeNow) const = 0;

    virtual void forEachOwner(const std::function<void(const OVSymOwnerRef&)>& fn,
                              uint64_t time = kOVSymTimeNow) const = 0;
    virtual void forEachSegment(const std::function<void(const OVSymOwnerRef&, const OVSymRegionRef&)>& fn,
                                uint64_t time = kOVSymTimeNow) const = 0;
};

using OVSymbolicatorRef = std::shared_ptr<const OVSymbolicator>;

class OVSymbolicationService {
public:
    virtual ~OVSymbolicationService() = default;

    virtual OVSymbolicatorRef createSymbolicatorForPid(int32_t pid) = 0;
    virtual OVSymbolicatorRef createKernelSymbolicator() = 0;
    // One call of `fn` per symbolicator the file yields (one per architecture).
    // Returns the number of symbolicators made.
    virtual int createSymbolicatorsForPath(const std::string& path,
                                           const std::function<void(const OVSymbolicatorRef&)>& fn) = 0;

    // Architecture family name for a CPU type and subtype ("x86_64", "i386"...);
    // empty when unknown.
    virtual std::string architectureFamilyName(int32_t cpuType, int32_t cpuSubtype) = 0;
    // The architecture this library runs as.
    virtual std::string currentArchitecture() = 0;

    static bool rangeContainsRange(OVSymRange outer, OVSymRange inner) {
        return inner.location >= outer.location && inner.location + inner.length <= outer.location + outer.length;
    }
};

// The service in use: the Linux backend unless a test installed another.
OVSymbolicationService& OVSymbolication();

// Installs `service` (not owned; must outlive its use), or the default backend
// again for null. Meant for tests.
void OVSetSymbolicationService(OVSymbolicationService* service);
