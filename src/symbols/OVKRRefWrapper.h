// Long-lived holders of symbolication-service handles, as the symbol caches
// store them. Holding the wrapper holds one reference to the handle (the
// shared pointer copy); a wrapper around the null handle is a cached
// negative answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/OVSymbolicationService.h"

template <class Handle>
class OVKRRefWrapper {
public:
    using Ref = std::shared_ptr<const Handle>;

    // Never fails: a null handle makes a negative-answer wrapper.
    static std::shared_ptr<OVKRRefWrapper> initWithKRRef(Ref ref) {
        return std::make_shared<OVKRRefWrapper>(std::move(ref));
    }

    explicit OVKRRefWrapper(Ref ref) : ref_(std::move(ref)) {}
    virtual ~OVKRRefWrapper() = default;

    // The handle; the null handle when empty.
    const Ref& krRef() const { return ref_; }
    bool isNull() const { return !ref_; }

private:
    Ref ref_;
};

using OVKRSymbolicatorWrapper = OVKRRefWrapper<OVSymbolicator>;

// A service symbol owner and, optionally, the path it should be known by
// (a debug-symbol owner found for a binary keeps the binary's path).
class OVKRSymbolOwnerWrapper : public OVKRRefWrapper<OVSymOwner> {
public:
    static std::shared_ptr<OVKRSymbolOwnerWrapper> initWithKRSymbolOwner(
        OVSymOwnerRef owner, std::optional<std::string> path = std::nullopt) {
        return std::make_shared<OVKRSymbolOwnerWrapper>(std::move(owner), std::move(path));
    }

    OVKRSymbolOwnerWrapper(OVSymOwnerRef owner, std::optional<std::string> path)
        : OVKRRefWrapper<OVSymOwner>(std::move(owner)), copiedPath_(std::move(path)) {}

    // The copied path when one was given; else null for a null owner or a
    // debug-symbol bundle; else the owner's own path.
    std::optional<std::string> path() const {
        if (copiedPath_) return copiedPath_;
        const auto& owner = krRef();
        if (!owner || owner->isDsym()) return std::nullopt;
        return owner->path();
    }
    // The path given at creation, if any.
    const std::optional<std::string>& copiedPath() const { return copiedPath_; }

private:
    std::optional<std::string> copiedPath_;
};
