// Readers of outside bytes in the Linux symbolication backend: ELF notes,
// /proc/PID/maps text and /proc/kallsyms text, including damaged input.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/linux/OVLinuxElfFile.h"
#include "platform/linux/OVLinuxKernelSymbolicator.h"
#include "platform/linux/OVLinuxProcessMaps.h"

namespace {

// Builds one ELF note: the name size, descriptor size and type as 4-byte words in host byte order,
// then the name and the descriptor, each padded to a multiple of 4. The name size counts the NUL
// but not the padding, so "GNU" gives 4 and its descriptor starts at offset 16.
std::string note(uint32_t type, const std::string& name, const std::string& desc) {
    std::string out(12, '\0');
    uint32_t namesz = static_cast<uint32_t>(name.size() + 1), descsz = static_cast<uint32_t>(desc.size());
    memcpy(out.data(), &namesz, 4);
    memcpy(out.data() + 4, &descsz, 4);
    memcpy(out.data() + 8, &type, 4);
    out += name;
    out.push_back('\0');
    while (out.size() % 4) out.push_back('\0');
    out += desc;
    while (out.size() % 4) out.push_back('\0');
    return out;
}

std::optional<OVLinuxBuildId> parse(const std::string& s) {
    return OVLinuxBuildIdFromNotes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(OVLinuxElfNotes, BuildIdFoundAmongOtherNotesAndDamageRejected) {
    const std::string id20("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14", 20);
    // The build-id comes second, so the parser has to step over the first note by its sizes: 12 +
    // 4 + 4 = 20 bytes.
    std::string good = note(1, "Xen", "abcd") + note(3, "GNU", id20);
    auto found = parse(good);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 20u);
    EXPECT_EQ((*found)[19], 0x14);

    struct Case {
        const char* what;
        std::string bytes;
    };
    // The size words are overwritten in place: the descriptor size at offset 4, the name size at
    // offset 0. With a value this close to the 32-bit limit, 32-bit offset arithmetic would wrap:
    // 0xFFFFFFF0 + 16 is 0, which would pass a bounds check.
    std::string hugeDesc = note(3, "GNU", id20);
    uint32_t big = 0xFFFFFFF0u;
    memcpy(hugeDesc.data() + 4, &big, 4);
    std::string hugeName = note(3, "GNU", id20);
    memcpy(hugeName.data(), &big, 4);
    // A whole build-id note here is 12 + 4 + 20 = 36 bytes, so the cut to 30 leaves 14 of the 20
    // descriptor bytes. The "XYZ" note has the right type and size and differs in its owner alone.
    const Case damaged[] = {
        {"empty", ""},
        {"short header", good.substr(0, 7)},
        {"truncated descriptor", note(3, "GNU", id20).substr(0, 30)},
        {"descriptor size past end", hugeDesc},
        {"name size past end", hugeName},
        {"other owner", note(3, "XYZ", id20)},
        {"empty build-id", note(3, "GNU", "")},
    };
    for (const Case& c : damaged) EXPECT_FALSE(parse(c.bytes)) << c.what;
}

TEST(OVLinuxElfNotes, UUIDIsFirstSixteenBytesZeroPadded) {
    OVLinuxBuildId longId(20);
    for (size_t i = 0; i < 20; ++i) longId[i] = static_cast<uint8_t>(i + 1);
    // The last four bytes of a 20-byte id are dropped: index 15 holds 16, and the values 17 to 20
    // do not appear.
    auto u = OVLinuxUUIDBytesForBuildId(longId);
    EXPECT_EQ(u[0], 1);
    EXPECT_EQ(u[15], 16);
    OVLinuxBuildId shortId = {0xaa, 0xbb};
    auto p = OVLinuxUUIDBytesForBuildId(shortId);
    EXPECT_EQ(p[0], 0xaa);
    EXPECT_EQ(p[1], 0xbb);
    for (size_t i = 2; i < 16; ++i) EXPECT_EQ(p[i], 0) << i;
    // The hex form covers the id as it is, without the zero padding of the UUID.
    EXPECT_EQ(OVLinuxBuildIdHex(shortId), "aabb");
}

TEST(OVLinuxProcessMaps, ParsesLinesAndSkipsMalformedOnes) {
    const char* text =
        "55d0c0a00000-55d0c0a01000 r--p 00000000 08:01 1234   /usr/bin/some program\n"
        "55d0c0a01000-55d0c0a02000 r-xp 00001000 08:01 1234   /usr/bin/some program\n"
        "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
        "7f0000001000-7f0000002000 r-xp 00002000 08:01 99 /tmp/gone.so (deleted)\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "garbage line\n"
        "20-10 r-xp 0 08:01 1 /backwards\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0\n"
        "10-20 r-xp zz 08:01 1 /bad-offset";
    auto maps = OVLinuxParseMaps(text);
    // Six of the nine lines remain: the garbage, the range whose end lies below its start and the
    // offset that is not hexadecimal are dropped. Lines after a bad one are still read.
    ASSERT_EQ(maps.size(), 6u);
    EXPECT_EQ(maps[0].path, "/usr/bin/some program");
    EXPECT_FALSE(maps[0].executable);
    EXPECT_TRUE(maps[1].executable);
    EXPECT_EQ(maps[1].offset, 0x1000u);
    EXPECT_EQ(maps[1].inode, 1234u);
    EXPECT_EQ(maps[1].device, "08:01");
    EXPECT_EQ(maps[2].path, "");
    // The " (deleted)" suffix is taken off the path and reported through the flag instead.
    EXPECT_EQ(maps[3].path, "/tmp/gone.so");
    EXPECT_TRUE(maps[3].deleted);
    EXPECT_EQ(maps[4].path, "[stack]");
    // This start is above the signed 64-bit maximum, so addresses must be parsed as unsigned.
    EXPECT_EQ(maps[5].start, 0xffffffffff600000u);
    EXPECT_TRUE(OVLinuxParseMaps("").empty());
}

TEST(OVLinuxKernelSymbolicator, SymbolsExtendToNextAndModulesAreOwners) {
    const std::string id("\xde\xad\xbe\xef\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 20);
    const char* kallsyms =
        "0000000000000000 A fixed_percpu_data\n"
        "ffffffff81000000 T _stext\n"
        "ffffffff81000000 T _text\n"
        "ffffffff81000100 t local_fn\n"
        "ffffffff81000180 T schedule\n"
        "ffffffff81000400 T _etext\n"
        "ffffffff82000000 D some_data\n"
        "not a line\n"
        "ffffffffc0001000 t mod_fn\t[mymod]\n"
        "ffffffffc0001050 T mod_fn2\t[mymod]\n"
        "ffffffffc0002000 d mod_data\t[mymod]\n";
    // The note text supplies the kernel's build-id, which is why the kernel owner below has a UUID
    // and the module has none.
    OVSymbolicatorRef k = OVLinuxKernelSymbolicator::createFromText(kallsyms, note(3, "GNU", id), "");
    ASSERT_TRUE(k);
    OVSymOwnerRef kernel = k->ownerForAddress(0xffffffff81000190);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->name(), "kernel");
    EXPECT_TRUE(kernel->isMainExecutable());
    ASSERT_TRUE(kernel->uuidBytes());
    EXPECT_EQ((*kernel->uuidBytes())[0], 0xde);
    OVSymSymbolRef s = kernel->symbolForAddress(0xffffffff81000190);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name(), "schedule");
    // The text carries no sizes, so a symbol reaches to the next address: 0x400 - 0x180 = 0x280.
    EXPECT_EQ(s->range(), (OVSymRange{0xffffffff81000180, 0x280}));
    // "_text" and "_stext" share an address: the shorter name is shown.
    EXPECT_EQ(kernel->symbolForAddress(0xffffffff81000000)->name(), "_text");
    OVSymRegionRef text = kernel->segmentForAddress(0xffffffff81000010);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->name(), "__TEXT");
    // The segment runs from _stext to _etext, 0x400 bytes, and leaves out some_data.
    EXPECT_EQ(text->range(), (OVSymRange{0xffffffff81000000, 0x400}));

    OVSymOwnerRef mod = k->ownerForAddress(0xffffffffc0001060);
    ASSERT_TRUE(mod);
    EXPECT_EQ(mod->name(), "mymod");
    EXPECT_FALSE(mod->uuidBytes());
    EXPECT_EQ(mod->symbolForAddress(0xffffffffc0001060)->name(), "mod_fn2");
    EXPECT_EQ(k->ownerForName("mymod"), mod);

    // Hidden addresses (all zero) and empty text give no symbolicator.
    EXPECT_FALSE(OVLinuxKernelSymbolicator::createFromText("0000000000000000 T _stext\n", "", ""));
    EXPECT_FALSE(OVLinuxKernelSymbolicator::createFromText("", "", ""));
}

}  // namespace
