// Uniqued UUIDs: equal 16-byte UUIDs map to one immutable object that lives
// for the whole process, so caches key on and compare UUIDs by pointer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class OVUUID {
public:
    using Bytes = std::array<uint8_t, 16>;

    const Bytes& bytes() const { return bytes_; }
    // Canonical 8-4-4-4-12 upper-case hexadecimal text.
    const std::string& string() const { return text_; }
    const std::string& description() const { return text_; }
    bool isNull() const;  // all sixteen bytes zero

    OVUUID(const OVUUID&) = delete;
    OVUUID& operator=(const OVUUID&) = delete;

private:
    friend struct OVUUIDCacheAccess;
    explicit OVUUID(const Bytes& bytes);
    Bytes bytes_;
    std::string text_;
};

// The uniqued UUID for 16 bytes; null for a null pointer.
const OVUUID* uuidForBytes(const uint8_t* bytes);
// The uniqued UUID for canonical 8-4-4-4-12 hexadecimal text (either case);
// null for a null string or text that is not a valid UUID.
const OVUUID* uuidForString(const char* text);
const OVUUID* uuidForString(const std::string& text);

// Parses canonical UUID text into bytes; false when it is not valid.
bool OVParseUUIDString(const char* text, OVUUID::Bytes& out);
