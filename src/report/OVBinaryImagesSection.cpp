/*
 * Turns a list of image rows into aligned or tab-separated text lines. Printing makes two passes
 * over its own sorted copy of the rows: the first picks the images to show, builds their name and
 * version texts and measures the widest, the second writes the lines. The ordering, name and
 * version helpers keep no state and can be called on their own.
 */
#include "report/OVBinaryImagesSection.h"

#include "utilities/OVUUID.h"

#include <algorithm>

bool OVBinaryImageRowPrecedes(const OVBinaryImageRow& a, const OVBinaryImageRow& b)
{
    if (a.startAddress != b.startAddress)
        return a.startAddress < b.startAddress;
    if ((a.uuid != nullptr) != (b.uuid != nullptr))
        return a.uuid != nullptr;
    // Different UUID objects with equal bytes give false both ways round, so they count as a tie
    // and the stable sort leaves them in the caller's order.
    if (a.uuid && b.uuid && a.uuid != b.uuid)
        return a.uuid->bytes() > b.uuid->bytes();
    return false;
}

std::optional<std::string> OVBinaryImageDisplayName(const OVBinaryImageRow& row)
{
    if (row.bundleIdentifier)
        return row.bundleIdentifier;
    if (row.name)
        return row.name;
    if (row.path) {
        const std::string& path = *row.path;
        // Trailing slashes are passed over: for "/a/Foo.app/" end is 9 and slash is 2, which
        // yields "Foo.app". A path of nothing but slashes yields "/", an empty path no name.
        size_t end = path.find_last_not_of('/');
        if (end == std::string::npos)
            return path.empty() ? std::nullopt : std::optional<std::string>("/");
        size_t slash = path.rfind('/', end);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        return path.substr(begin, end + 1 - begin);
    }
    return std::nullopt;
}

std::string OVBinaryImageVersionText(const OVBinaryImageRow& row)
{
    const std::optional<std::string>& shortVersion = row.bundleShortVersion;
    const std::optional<std::string>& longVersion = row.bundleVersion ? row.bundleVersion : row.binaryVersion;
    if (!shortVersion && !longVersion)
        return {};
    // The leading space parts the version from the name. Short version 1.2 with bundle version 345
    // gives " 1.2 (345)", the bundle version alone " (345)".
    std::string text = " ";
    if (shortVersion) {
        text += *shortVersion;
        if (longVersion)
            text += ' ';
    }
    if (longVersion)
        text += "(" + *longVersion + ")";
    return text;
}

void OVPrintBinaryImagesSection(FILE* stream, std::vector<OVBinaryImageRow> rows,
                                const OVBinaryImagesSectionOptions& options)
{
    fprintf(stream, "\n%*sBinary Images:\n", 2, "");
    std::stable_sort(rows.begin(), rows.end(), OVBinaryImageRowPrecedes);

    // Points into rows, so rows must be neither reordered nor resized once the first entry is
    // made.
    struct Shown {
        const OVBinaryImageRow* row;
        std::string nameAndVersion;
    };
    std::vector<Shown> shown;
    shown.reserve(rows.size());
    size_t width = 0;
    for (const OVBinaryImageRow& row : rows) {
        std::optional<std::string> name = OVBinaryImageDisplayName(row);
        // A nameless image is kept while nothing has been picked yet, whatever the options say.
        if (!name && !options.displayImagesLackingNameOrPath && !options.displayAddresses && !shown.empty())
            continue;
        std::string version = OVBinaryImageVersionText(row);
        std::string text = name ? *name : "???";
        if (options.tabDelineate) {
            text += '\t';
            // Starting at 1 drops the version's leading space; an empty version needs 0, because
            // append throws for a position past the end.
            text.append(version, version.empty() ? 0 : 1, std::string::npos);
        } else {
            text += version;
            width = std::max(width, text.size());
        }
        shown.push_back({&row, std::move(text)});
    }

    const char* separator = options.tabDelineate ? "\t" : "  ";
    for (const Shown& image : shown) {
        const OVBinaryImageRow& row = *image.row;
        fprintf(stream, "%*c", 2, static_cast<int64_t>(row.startAddress) < 0 ? '*' : ' ');
        if (options.displayAddresses) {
            fprintf(stream, "%#18llx", static_cast<unsigned long long>(row.startAddress));
            // The printed end is inclusive: start 0x1000 with length 0x200 ends at 0x11ff.
            if (row.textSegmentLength != 0)
                fprintf(stream, " - %#18llx",
                        static_cast<unsigned long long>(row.startAddress + row.textSegmentLength - 1));
            else
                fprintf(stream, " - %18s", "???");
            fputs(separator, stream);
        }
        fprintf(stream, "%-*s", options.tabDelineate ? 0 : static_cast<int>(width), image.nameAndVersion.c_str());
        if (options.tabDelineate)
            fputc('\t', stream);
        if (row.uuid)
            fprintf(stream, "%s<%s>", options.tabDelineate ? "" : " ", row.uuid->string().c_str());
        // Written even without a UUID, so that the path stays in the same column.
        if (options.tabDelineate)
            fputc('\t', stream);
        if (row.path)
            fprintf(stream, "%s %s", options.tabDelineate ? "" : " ", row.path->c_str());
        fputc('\n', stream);
    }
}
