/*
 * Checks the text made for a single stack frame: symbol and offset, source position, image and
 * offset, address. A plain struct of facts takes the place of a symbol lookup, so no binary is
 * read; each test starts from a filled or an empty handle, removes or adds facts, and compares the
 * whole line. The description function is a template and accepts the struct because it has the
 * accessors the function calls.
 */
#include "report/OVFrameDescription.h"

#include <gtest/gtest.h>

namespace {

// A table of symbol facts with the accessors the description reads.
struct FakeHandle {
    bool owner = true;
    uint64_t ownerStart = 0x1000;
    const OVUUID* uuid = nullptr;
    std::optional<std::string> ownerName;
    bool symbol = true;
    std::optional<std::string> name;
    uint64_t symbolStart = 0x1100;
    bool source = false;
    std::optional<std::string> file;
    // Zero means that the line is not known, and likewise for the column.
    uint32_t line = 0;
    uint32_t column = 0;

    bool hasSymbolOwner() const { return owner; }
    uint64_t symbolOwnerStartAddressInTask() const { return ownerStart; }
    const OVUUID* symbolOwnerUUID() const { return uuid; }
    std::optional<std::string> symbolOwnerName() const { return ownerName; }
    bool hasSymbol() const { return symbol; }
    std::optional<std::string> symbolName() const { return name; }
    uint64_t symbolStartAddressInTask() const { return symbolStart; }
    // The address is ignored here and in the accessors below, so the lookup address a test passes
    // cannot change the source position.
    bool hasSourceInformationForAddress(uint64_t) const { return source; }
    std::optional<std::string> sourceFileNameForAddress(uint64_t) const { return file; }
    uint32_t sourceLineNumberForAddress(uint64_t) const { return line; }
    uint32_t sourceColumnNumberForAddress(uint64_t) const { return column; }
};

const OVUUID* uuid() { return uuidForString("0123ABCD-0000-1111-2222-333344445555"); }

// With the default starts of 0x1000 for the image and 0x1100 for the symbol, address 0x1124 is
// 0x24 = 36 bytes into the symbol and 0x124 = 292 bytes into the image.
FakeHandle named()
{
    FakeHandle h;
    h.uuid = uuid();
    h.ownerName = "libdemo.so";
    h.name = "work";
    return h;
}

TEST(OVFrameDescription, Shapes)
{
    OVFrameDescriptionOptions defaults;
    FakeHandle h = named();
    // The first address is the one shown and the second, one byte lower, is for lookups. Offsets
    // count from the first, or the text would say + 35. The third value is the image base to
    // display.
    EXPECT_EQ("work + 36 (libdemo.so + 292) [0x1124]", OVFrameDescriptionText(&h, 0x1124, 0x1123, 0x1000, defaults));

    h.source = true;
    h.file = "demo.c";
    h.line = 12;
    h.column = 5;
    EXPECT_EQ("work + 36 (demo.c:12,5 in libdemo.so + 292) [0x1124]",
              OVFrameDescriptionText(&h, 0x1124, 0x1123, 0x1000, defaults));
    h.column = 0;
    EXPECT_EQ("work + 36 (demo.c:12 in libdemo.so + 292) [0x1124]",
              OVFrameDescriptionText(&h, 0x1124, 0x1123, 0x1000, defaults));
    // A column without a line, and source information without a file name.
    h.line = 0;
    // A column has no meaning without its line, so both are dropped.
    h.column = 9;
    EXPECT_EQ("work + 36 (demo.c in libdemo.so + 292) [0x1124]",
              OVFrameDescriptionText(&h, 0x1124, 0x1123, 0x1000, defaults));
    // A missing file name leaves an empty text in its place, hence the space right after the
    // parenthesis.
    h.file.reset();
    EXPECT_EQ("work + 36 ( in libdemo.so + 292) [0x1124]",
              OVFrameDescriptionText(&h, 0x1124, 0x1123, 0x1000, defaults));

    FakeHandle nameless = named();
    // The UUID in angle brackets replaces the missing image name, and the image offset stays.
    nameless.ownerName.reset();
    nameless.symbol = false;
    EXPECT_EQ("??? (<0123ABCD-0000-1111-2222-333344445555> + 292) [0x1124]",
              OVFrameDescriptionText(&nameless, 0x1124, 0x1123, 0x1000, defaults));

    FakeHandle ownerless;
    ownerless.owner = false;
    EXPECT_EQ("??? [0x1124]", OVFrameDescriptionText(&ownerless, 0x1124, 0x1123, 0x1000, defaults));
    // The type is spelled out because it cannot be deduced from nullptr. A null handle reads the
    // same as a handle without an owner.
    EXPECT_EQ("??? [0x1124]", OVFrameDescriptionText<FakeHandle>(nullptr, 0x1124, 0x1123, 0, defaults));
}

TEST(OVFrameDescription, UnnamedSymbolsAndFrameAddressOption)
{
    OVFrameDescriptionOptions options;
    FakeHandle h = named();
    // The handle still has a symbol, only without a name, so an offset from its start exists and
    // the option decides whether to show it.
    h.name.reset();
    EXPECT_EQ("??? (libdemo.so + 292) [0x1124]", OVFrameDescriptionText(&h, 0x1124, 0x1124, 0x1000, options));
    options.displayOffsetsFromUnnamedSymbols = true;
    EXPECT_EQ("??? + 36 (libdemo.so + 292) [0x1124]", OVFrameDescriptionText(&h, 0x1124, 0x1124, 0x1000, options));
    options.displayFrameAddress = false;
    EXPECT_EQ("??? + 36 (libdemo.so + 292)", OVFrameDescriptionText(&h, 0x1124, 0x1124, 0x1000, options));
    // The address is written for an unresolved frame whatever the option.
    FakeHandle ownerless;
    ownerless.owner = false;
    EXPECT_EQ("??? [0x1124]", OVFrameDescriptionText(&ownerless, 0x1124, 0x1124, 0x1000, options));
}

TEST(OVFrameDescription, WithoutSymbolInformationTheUuidAndOffsetAreShown)
{
    OVFrameDescriptionOptions options;
    // The symbol and image names are left out although the handle knows both.
    options.displaySymbolInformation = false;
    FakeHandle h = named();
    EXPECT_EQ("0123ABCD-0000-1111-2222-333344445555 + 292 [0x1124]",
              OVFrameDescriptionText(&h, 0x1124, 0x1124, 0x1000, options));
    // Without the UUID the offset would have nothing to refer to, so it goes as well.
    h.uuid = nullptr;
    EXPECT_EQ("??? [0x1124]", OVFrameDescriptionText(&h, 0x1124, 0x1124, 0x1000, options));
}

TEST(OVFrameDescription, OffsetsCountFromTheDisplayAddressWhenTheDisplayedBaseDiffers)
{
    // The image was first registered at 0x5000, this handle loads it at
    // 0x1000: the bracketed address is relocated, the offsets are not.
    OVFrameDescriptionOptions options;
    FakeHandle h = named();
    // The bracket shows 0x1124 - 0x1000 + 0x5000 = 0x5124. Taking the displayed base from the
    // unrelocated address would fall below zero, so the image offset uses the handle's own start.
    EXPECT_EQ("work + 36 (libdemo.so + 292) [0x5124]", OVFrameDescriptionText(&h, 0x1124, 0x1123, 0x5000, options));
}

} // namespace
