// The binary-image registry of an aggregated task: one entry per image,
// keyed by UUID, else path, else name, else load address; the first handle
// registered for an image gives the load address shown for it.
#include "report/OVAggregatedTask.h"
#include "support/OVFakeSymbolication.h"
#include "support/OVStackshotBuilder.h"
#include "symbols/OVSymbolHandle.h"
#include "symbols/OVSymbolOwner.h"
#include "utilities/OVUUID.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

// An owner read from a service owner with only these texts.
std::shared_ptr<OVSymbolOwner> ownerNamed(std::optional<std::string> name, std::optional<std::string> path)
{
    OVFakeOwnerDesc desc;
    desc.name = std::move(name);
    desc.path = std::move(path);
    return OVSymbolOwner::initWithKRSymbolOwnerRef(OVFakeOwner::make(std::move(desc)));
}

std::shared_ptr<OVSymbolHandle> handleAt(uint64_t start, std::shared_ptr<OVSymbolOwner> owner)
{
    return OVSymbolHandle::initWithSymbol(OVSymbol::initEmptySymbolWithOffsetIntoOwner(0), start, std::move(owner));
}

TEST(OVBinaryImageRegistryTest, TheFirstHandleOfAnImageGivesItsAddress)
{
    auto uuidBytes = OVTestUUIDBytes(7);
    const OVUUID* uuid = uuidForBytes(uuidBytes.data());
    struct Case {
        const char* what;
        std::function<std::shared_ptr<OVSymbolOwner>()> makeOwner;  // a new owner object of the same image
    };
    const Case cases[] = {
        {"uuid", [&] { return OVSymbolOwner::initWithUUID(uuid, std::string("/usr/lib/liba.so")); }},
        // Different paths, same UUID: still one image.
        {"uuid wins over path",
         [&, n = 0]() mutable { return OVSymbolOwner::initWithUUID(uuid, "/lib/a" + std::to_string(n++)); }},
        {"path", [] { return ownerNamed("libb.so", "/opt/libb.so"); }},
        {"name", [] { return ownerNamed("libc-only-name", std::nullopt); }},
    };
    for (const Case& c : cases) {
        OVAggregatedTask task(nullptr);
        auto first = handleAt(0x7000, c.makeOwner());
        auto second = handleAt(0x9000, c.makeOwner());
        ASSERT_TRUE(first->hasSymbolOwner()) << c.what;
        EXPECT_EQ(task.displayedBaseAddressForBinaryImage(first), 0x7000u) << c.what;
        // A later handle of the same image, even one at a lower address and
        // with the update flag, shows the first one's address.
        task.updateBinaryLocationIfLower(handleAt(0x1000, c.makeOwner()));
        EXPECT_EQ(task.displayedBaseAddressForBinaryImage(second), 0x7000u) << c.what;
        EXPECT_EQ(task.binaryImages().size(), 1u) << c.what;
    }
}

TEST(OVBinaryImageRegistryTest, ImagesWithoutIdentityAreKeyedByAddressAndOwnerlessHandlesAreNotListed)
{
    OVAggregatedTask task(nullptr);
    auto bare = ownerNamed(std::nullopt, std::nullopt);
    EXPECT_EQ(task.displayedBaseAddressForBinaryImage(handleAt(0x5000, bare)), 0x5000u);
    EXPECT_EQ(task.displayedBaseAddressForBinaryImage(handleAt(0x6000, ownerNamed(std::nullopt, std::nullopt))), 0x6000u);
    EXPECT_EQ(task.displayedBaseAddressForBinaryImage(handleAt(0x5000, ownerNamed(std::nullopt, std::nullopt))), 0x5000u);
    EXPECT_EQ(task.binaryImages().size(), 2u);

    // No owner: the handle's own address, nothing registered.
    EXPECT_EQ(task.displayedBaseAddressForBinaryImage(handleAt(0x8000, nullptr)), 0x8000u);
    EXPECT_EQ(task.binaryImages().size(), 2u);

}

}  // namespace
