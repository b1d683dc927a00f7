// The library's exception: a name ("Encoding failure", "Decoding failure")
// and a reason. Thrown by the serialization and archive layers, and by the
// aggregation base classes when a subclass lacks a required override.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

class OVException : public std::runtime_error {
public:
    OVException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}

    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

inline constexpr const char* kOVEncodingFailure = "Encoding failure";
inline constexpr const char* kOVDecodingFailure = "Decoding failure";
