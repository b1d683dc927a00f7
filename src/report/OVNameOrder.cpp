/*
 * Walks two names in step, one cursor each, folding ASCII letters to lower case and switching to a
 * digit-run comparison whenever both cursors stand on a digit. The first difference decides the
 * order; if none is found, the name that runs out first sorts first.
 */
#include "report/OVNameOrder.h"

#include <cstddef>

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Compares the digit runs a[ia, ea) and b[ib, eb) by value, without
// converting them, so runs of any length compare correctly.
int compareDigitRuns(std::string_view a, size_t ia, size_t ea, std::string_view b, size_t ib, size_t eb)
{
    // Leading zeros carry no value: "007" shrinks to "7", and an all-zero run shrinks to length 0,
    // equal to another run of zeros.
    while (ia < ea && a[ia] == '0')
        ++ia;
    while (ib < eb && b[ib] == '0')
        ++ib;
    size_t la = ea - ia;
    size_t lb = eb - ib;
    // With the zeros gone the longer run is the larger number, so "10" beats "9" on length alone.
    if (la != lb)
        return la < lb ? -1 : 1;
    for (; ia < ea; ++ia, ++ib) {
        if (a[ia] != b[ib])
            return static_cast<unsigned char>(a[ia]) < static_cast<unsigned char>(b[ib]) ? -1 : 1;
    }
    return 0;
}

}  // namespace

int OVCompareNamesNumerically(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[j]);
        if (isDigit(ca) && isDigit(cb)) {
            size_t ea = i;
            while (ea < a.size() && isDigit(static_cast<unsigned char>(a[ea])))
                ++ea;
            size_t eb = j;
            while (eb < b.size() && isDigit(static_cast<unsigned char>(b[eb])))
                ++eb;
            if (int r = compareDigitRuns(a, i, ea, b, j, eb); r != 0)
                return r;
            // The runs may differ in length, so each cursor jumps to its own end: "a007b" and
            // "a7b" go on at 4 and 2.
            i = ea;
            j = eb;
            continue;
        }
        unsigned char fa = fold(ca);
        unsigned char fb = fold(cb);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        ++i;
        ++j;
    }
    bool aDone = i >= a.size();
    bool bDone = j >= b.size();
    if (aDone && bDone)
        return 0;
    return aDone ? -1 : 1;
}
