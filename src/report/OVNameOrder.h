// The order of process names in reports: case-insensitive, with runs of
// decimal digits compared by their numeric value ("proc2" before "proc10").
#pragma once

#include <string_view>

// Negative, zero or positive as a sorts before, with or after b. Names that
// differ only in letter case or in leading zeros of a digit run compare 0.
// The order is a strict weak ordering: a string is read as a sequence of
// tokens (a single case-folded byte, or a whole digit run by value) and the
// token sequences are compared lexicographically. A digit run sits where its
// digits sit among the bytes ('/' < run < ':'), so a run compares with any
// other byte the same way whatever its value.
int OVCompareNamesNumerically(std::string_view a, std::string_view b);
