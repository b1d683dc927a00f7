// The small immutable handle objects the Linux symbolication backend hands
// out: regions, symbols and source infos. Each keeps alive what its text
// points into (the owner and, through it, the shared ELF data).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/OVSymbolicationService.h"

class OVLinuxSymRegion final : public OVSymRegion {
public:
    OVLinuxSymRegion(std::string name, OVSymRange range) : name_(std::move(name)), range_(range) {}
    std::string name() const override { return name_; }
    OVSymRange range() const override { return range_; }

private:
    std::string name_;
    OVSymRange range_;
};

class OVLinuxSymSymbol final : public OVSymSymbol {
public:
    // `name` points into data that `owner` keeps alive.
    OVLinuxSymSymbol(OVSymRange range, std::string_view name, OVSymOwnerRef owner)
        : range_(range), name_(name), owner_(std::move(owner)) {}
    OVSymRange range() const override { return range_; }
    std::optional<std::string> name() const override {
        if (name_.empty()) return std::nullopt;
        return std::string(name_);
    }
    OVSymOwnerRef owner() const override { return owner_; }

private:
    OVSymRange range_;
    std::string_view name_;
    OVSymOwnerRef owner_;
};

class OVLinuxSymSourceInfo final : public OVSymSourceInfo {
public:
    // `file` (may be null) points into data that `keepAlive` holds.
    OVLinuxSymSourceInfo(const std::string* file, uint32_t line, uint32_t column, OVSymRange range,
                         std::shared_ptr<const void> keepAlive)
        : file_(file), line_(line), column_(column), range_(range), keepAlive_(std::move(keepAlive)) {}
    std::optional<std::string> fileName() const override {
        if (!file_) return std::nullopt;
        return *file_;
    }
    uint32_t lineNumber() const override { return line_; }
    uint32_t columnNumber() const override { return column_; }
    OVSymRange range() const override { return range_; }

private:
    const std::string* file_;
    uint32_t line_;
    uint32_t column_;
    OVSymRange range_;
    std::shared_ptr<const void> keepAlive_;
};
