// The one-line description of a frame in the hang/CPU report:
//   symbol + offset (binary + offset) [address]
//   symbol + offset (file:line,column in binary + offset) [address]
//   ??? (<UUID> + offset) [address]
//   ??? [address]
// Written over any handle type with the symbol handle's accessors, so the
// text can be checked against a table of facts as well as real symbols.
#pragma once

#include "utilities/OVUUID.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct OVFrameDescriptionOptions {
    bool displaySymbolInformation = true;
    bool displayOffsetsFromUnnamedSymbols = false;
    bool displayFrameAddress = true;
};

namespace ov_frame_description_detail {
inline void appendUnsigned(std::string& out, const char* format, uint64_t value)
{
    char text[48];
    int n = snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
    if (n > 0)
        out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}
} // namespace ov_frame_description_detail

// `displayAddress` is the frame's address as sampled, `lookupAddress` the
// address it was symbolicated at (a return address moved back into its
// call), `displayedBase` the load address the report shows for the frame's
// image (that of the first handle registered for it in the task). A null
// handle describes the frame as "???" with its address.
//
// The offset after a symbol name is counted from the display address, the
// same address the offset into the binary is counted from; a relocated
// address would give a wrong offset whenever the displayed base differs
// from this handle's load address.
template <class Handle>
std::string OVFrameDescriptionText(const Handle* h, uint64_t displayAddress, uint64_t lookupAddress,
                                   uint64_t displayedBase, const OVFrameDescriptionOptions& options)
{
    using ov_frame_description_detail::appendUnsigned;
    const uint64_t a = displayAddress;
    std::string out;
    if (!h) {
        out = "???";
        appendUnsigned(out, " [%#llx]", a);
        return out;
    }
    const uint64_t ownerStart = h->symbolOwnerStartAddressInTask();
    const uint64_t relocated = displayedBase == ownerStart ? a : a + displayedBase - ownerStart;

    bool described = false;
    if (!options.displaySymbolInformation) {
        if (const OVUUID* uuid = h->symbolOwnerUUID()) {
            out = uuid->string();
            appendUnsigned(out, " + %llu", a - ownerStart);
            described = true;
        }
    } else if (h->hasSymbolOwner()) {
        if (h->hasSymbol()) {
            std::optional<std::string> name = h->symbolName();
            out = name ? *name : "???";
            if (name || options.displayOffsetsFromUnnamedSymbols)
                appendUnsigned(out, " + %llu", a - h->symbolStartAddressInTask());
        } else {
            out = "???";
        }
        std::optional<std::string> ownerName = h->symbolOwnerName();
        const OVUUID* uuid = h->symbolOwnerUUID();
        if (ownerName || uuid) {
            out += " (";
            if (h->hasSourceInformationForAddress(lookupAddress)) {
                if (std::optional<std::string> file = h->sourceFileNameForAddress(lookupAddress)) {
                    out += *file;
                    if (uint32_t line = h->sourceLineNumberForAddress(lookupAddress)) {
                        appendUnsigned(out, ":%llu", line);
                        if (uint32_t column = h->sourceColumnNumberForAddress(lookupAddress))
                            appendUnsigned(out, ",%llu", column);
                    }
                }
                out += " in ";
            }
            if (ownerName)
                out += *ownerName;
            else
                out += "<" + uuid->string() + ">";
            appendUnsigned(out, " + %llu", a - ownerStart);
            out += ")";
        }
        described = true;
    }
    if (!described) {
        out = "???";
        appendUnsigned(out, " [%#llx]", relocated);
        return out;
    }
    if (options.displayFrameAddress)
        appendUnsigned(out, " [%#llx]", relocated);
    return out;
}
