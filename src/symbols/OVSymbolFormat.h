// Small text helpers shared by the symbol classes' debug descriptions.
#pragma once

#include <optional>
#include <string>

#include "utilities/OVFormatting.h"

// The text an absent object prints as in a debug description.
inline const char* OVSymbolTextOrNull(const std::optional<std::string>& s) {
    return s ? s->c_str() : "(null)";
}
