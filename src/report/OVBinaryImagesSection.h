// The "Binary Images:" section of one process in the hang/CPU report: every
// binary image registered while the process's frames were described, sorted
// by load address, one line each with address range, name and version,
// UUID and path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class OVUUID;

// What the section shows of one image. The path is given as it is to be
// printed (already sanitised when the report sanitises paths).
struct OVBinaryImageRow {
    uint64_t startAddress = 0;
    uint64_t textSegmentLength = 0;
    const OVUUID* uuid = nullptr;
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundleShortVersion;
    std::optional<std::string> bundleVersion;
    std::optional<std::string> binaryVersion;
};

struct OVBinaryImagesSectionOptions {
    bool tabDelineate = false;
    bool displayAddresses = true;
    bool displayImagesLackingNameOrPath = true;
};

// Ascending start address; on a tie an image with a UUID first, and of two
// UUIDs the larger (by their 16 bytes) first.
bool OVBinaryImageRowPrecedes(const OVBinaryImageRow& a, const OVBinaryImageRow& b);

// The name shown for an image: bundle identifier, else owner name, else the
// last component of its path; none when all are absent.
std::optional<std::string> OVBinaryImageDisplayName(const OVBinaryImageRow& row);
// " short (version)" from whichever version strings exist; empty when none.
std::string OVBinaryImageVersionText(const OVBinaryImageRow& row);

// Prints the section: a newline, the title, then the images in order.
void OVPrintBinaryImagesSection(FILE* stream, std::vector<OVBinaryImageRow> rows,
                                const OVBinaryImagesSectionOptions& options);
