/*
 * Prints the report's binary image list from hand-built rows and compares it with golden files or
 * literal text. Further tests call the row comparison and the name and version helpers directly,
 * without printing. The section tests get their rows fresh from one helper, so no test depends on
 * another having run.
 */
#include "report/OVBinaryImagesSection.h"

#include "utilities/OVUUID.h"

#include "OVReportTestSupport.h"

#include <gtest/gtest.h>

using ov_report_test::capture;
using ov_report_test::expectGolden;

namespace {

// The two UUIDs differ only in their first four bytes, 11111111 against AAAAAAAA, so B is the
// larger in an unsigned bytewise comparison.
const OVUUID* uuidA() { return uuidForString("11111111-2222-3333-4444-555555555555"); }
const OVUUID* uuidB() { return uuidForString("AAAAAAAA-2222-3333-4444-555555555555"); }

// A main binary with versions, a library known only by path, a kernel
// image, and one image with nothing but an address.
std::vector<OVBinaryImageRow> sampleRows()
{
    // The rows are pushed out of address order. Sorted by unsigned start address they come out as
    // main (0x400000), anonymous (0x500000), library, kernel; a signed comparison would move the
    // kernel to the front, since its top bit is set.
    std::vector<OVBinaryImageRow> rows;
    OVBinaryImageRow library;
    library.startAddress = 0x7f0000000000;
    library.textSegmentLength = 0x2000;
    library.uuid = uuidA();
    library.path = "/usr/lib/libexample.so.1";
    rows.push_back(library);

    OVBinaryImageRow main;
    main.startAddress = 0x400000;
    main.textSegmentLength = 0x1000;
    main.uuid = uuidB();
    main.name = "demo";
    main.path = "/opt/demo/bin/demo";
    main.bundleShortVersion = "1.2";
    main.bundleVersion = "120";
    rows.push_back(main);

    OVBinaryImageRow kernel;
    kernel.startAddress = 0xffffffff81000000;
    kernel.textSegmentLength = 0;
    kernel.name = "vmlinux";
    kernel.binaryVersion = "6.1.0";
    rows.push_back(kernel);

    OVBinaryImageRow anonymous;
    anonymous.startAddress = 0x500000;
    rows.push_back(anonymous);
    return rows;
}

TEST(OVBinaryImagesSection, SortedWithAddressesNamesVersionsUuidsAndPaths)
{
    expectGolden("binary_images_default",
                 capture([](FILE* f) { OVPrintBinaryImagesSection(f, sampleRows(), OVBinaryImagesSectionOptions{}); }));
}

TEST(OVBinaryImagesSection, TabModeSeparatesColumnsWithTabs)
{
    OVBinaryImagesSectionOptions options;
    options.tabDelineate = true;
    expectGolden("binary_images_tabs",
                 capture([&](FILE* f) { OVPrintBinaryImagesSection(f, sampleRows(), options); }));
}

TEST(OVBinaryImagesSection, WithoutAddressesImagesLackingANameAreLeftOutUnlessFirst)
{
    OVBinaryImagesSectionOptions options;
    // With the rows sorted, the named image at 0x400000 takes the first place.
    options.displayAddresses = false;
    options.displayImagesLackingNameOrPath = false;
    // The nameless image at 0x500000 is not first, so it is left out.
    expectGolden("binary_images_named_only",
                 capture([&](FILE* f) { OVPrintBinaryImagesSection(f, sampleRows(), options); }));

    // A nameless image that comes first is listed as "???".
    OVBinaryImageRow only;
    // The options still leave nameless images out, so this row is listed only because it is first.
    only.startAddress = 0x1000;
    EXPECT_EQ("\n  Binary Images:\n  ???\n",
              capture([&](FILE* f) { OVPrintBinaryImagesSection(f, {only}, options); }));
}

TEST(OVBinaryImagesSection, TiesPutUuidsFirstAndTheLargerUuidFirst)
{
    OVBinaryImageRow none, a, b;
    // Equal start addresses take the address out of the decision, so that the UUIDs alone settle
    // the order.
    none.startAddress = a.startAddress = b.startAddress = 0x1000;
    a.uuid = uuidA();
    b.uuid = uuidB();
    EXPECT_TRUE(OVBinaryImageRowPrecedes(b, a));
    EXPECT_FALSE(OVBinaryImageRowPrecedes(a, b));
    EXPECT_TRUE(OVBinaryImageRowPrecedes(a, none));
    EXPECT_FALSE(OVBinaryImageRowPrecedes(none, a));
    // A row must not precede itself, because sorting algorithms of the standard library need a
    // strict ordering.
    EXPECT_FALSE(OVBinaryImageRowPrecedes(none, none));
    OVBinaryImageRow low;
    // The lower address wins although this row has no UUID, so the address is compared before the
    // UUID.
    low.startAddress = 0x10;
    EXPECT_TRUE(OVBinaryImageRowPrecedes(low, b));
}

TEST(OVBinaryImagesSection, NameAndVersionTexts)
{
    // The same row gains one field after another without losing the earlier ones, so each
    // expectation also shows precedence: bundle identifier over name, name over the last path
    // component.
    OVBinaryImageRow row;
    EXPECT_EQ(std::nullopt, OVBinaryImageDisplayName(row));
    row.path = "/a/b/libc.so.6";
    EXPECT_EQ("libc.so.6", OVBinaryImageDisplayName(row));
    // The trailing slash does not count as an empty last component.
    row.path = "/a/b/dir/";
    EXPECT_EQ("dir", OVBinaryImageDisplayName(row));
    row.name = "owner";
    EXPECT_EQ("owner", OVBinaryImageDisplayName(row));
    row.bundleIdentifier = "org.example.owner";
    EXPECT_EQ("org.example.owner", OVBinaryImageDisplayName(row));

    // The short version stands bare and the bundle version in parentheses; the binary version
    // takes the parentheses only when there is no bundle version. So "1.0", "100" and "7" give "
    // 1.0 (100)". The leading space is part of the text, and with no version at all the text is
    // empty.
    struct Case {
        std::optional<std::string> sv, bv, xv;
        const char* text;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {"1.0", std::nullopt, std::nullopt, " 1.0"},
        {"1.0", "100", std::nullopt, " 1.0 (100)"},
        {"1.0", "100", "7", " 1.0 (100)"},
        {"1.0", std::nullopt, "7", " 1.0 (7)"},
        {std::nullopt, "100", std::nullopt, " (100)"},
        {std::nullopt, std::nullopt, "7", " (7)"},
    };
    for (const Case& c : cases) {
        OVBinaryImageRow v;
        v.bundleShortVersion = c.sv;
        v.bundleVersion = c.bv;
        v.binaryVersion = c.xv;
        EXPECT_EQ(c.text, OVBinaryImageVersionText(v));
    }
}

} // namespace
