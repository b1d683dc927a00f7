/*
 * Exercises the reader of shared-cache side files with files built byte by byte in a temporary
 * directory. SideFileBuilder assembles a header and entries, the fixture writes them under the
 * name derived from kCacheUUID, and iterate() runs the reader and collects what its callback
 * receives. Tests then check both the return code and how many entries arrived before a failure. A
 * file has to be written before iterate() is called, and each call starts with an empty delivered_
 * list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "utilities/OVSharedCacheSideFile.h"
#include "utilities/OVUUID.h"

namespace {

const uint8_t kCacheUUID[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const uint8_t kOtherUUID[16] = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// One entry to be encoded. declaredLength lets the stored path length disagree with the path bytes
// that follow, for instance 65535 with an empty path.
struct Binary {
    uint8_t uuidByte;
    uint64_t loadAddress;
    std::string path;
    int declaredLength = -1;  // -1: the real length
};

// Little-endian side-file bytes.
class SideFileBuilder {
public:
    // The header is 20 bytes: magic, entry count and the 16-byte cache UUID. The count is written
    // as given, so it can promise more entries than are added.
    SideFileBuilder& header(uint16_t magic, uint16_t count, const uint8_t* uuid = kCacheUUID) {
        put16(magic);
        put16(count);
        bytes_.insert(bytes_.end(), uuid, uuid + 16);
        return *this;
    }
    // A record is 32 bytes, followed by the path without a terminator: 16 UUID bytes counting up
    // from uuidByte, 8 address bytes, 2 length bytes and 6 filler bytes. The filler is nonzero, so
    // a reader that took it for part of the length or path would fail the tests.
    SideFileBuilder& entry(const Binary& b) {
        for (int i = 0; i < 16; ++i) bytes_.push_back(static_cast<uint8_t>(b.uuidByte + i));
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(b.loadAddress >> (8 * i)));
        put16(static_cast<uint16_t>(b.declaredLength < 0 ? b.path.size() : b.declaredLength));
        bytes_.insert(bytes_.end(), 6, 0xEE);
        bytes_.insert(bytes_.end(), b.path.begin(), b.path.end());
        return *this;
    }
    SideFileBuilder& raw(size_t n, uint8_t value = 0) {
        bytes_.insert(bytes_.end(), n, value);
        return *this;
    }
    SideFileBuilder& truncate(size_t size) {
        bytes_.resize(size);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void put16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    std::vector<uint8_t> bytes_;
};

struct Delivered {
    std::string path;
    uint8_t firstUUIDByte;
    uint64_t loadAddress;
};

class OVSharedCacheSideFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ov-sidefile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The reader finds the file by this name, so it must use the same UUID text as the
        // library.
        file_ = dir_ + "/OLDDSC-" + uuidForBytes(kCacheUUID)->string();
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first.
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const SideFileBuilder& b) {
        // Truncation lets one test write several files in turn; the stream closes on return, so
        // the bytes are on file before iterate() opens it.
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.bytes().data()), static_cast<std::streamsize>(b.bytes().size()));
    }
    // A null directory here selects the fixture's own directory and is not passed on; testing the
    // reader's default directory needs a direct call.
    int iterate(const char* directory = nullptr, const uint8_t* uuid = kCacheUUID) {
        delivered_.clear();
        return dscsym_iterate_binaries(directory ? directory : dir_.c_str(), uuid,
                                       [this](const char* path, const uint8_t* entry, uint64_t loadAddress) {
                                           // The path is copied into a string during the callback,
                                           // up to its first NUL, and entry[0] is the first byte
                                           // of the record's UUID.
                                           delivered_.push_back({path, entry[0], loadAddress});
                                       });
    }

    std::string dir_, file_;
    std::vector<Delivered> delivered_;
};

TEST_F(OVSharedCacheSideFileTest, DeliversEveryEntryInFileOrder) {
    std::string longest(kOVSideFileMaxPathLength, 'p');
    write(SideFileBuilder()
              .header(0xFACE, 3)
              .entry({0x10, 0x7FF800001000ULL, "/usr/lib/libone.so"})
              .entry({0x20, 0x7FF800002000ULL, ""})
              .entry({0x30, 0x0102030405060708ULL, longest}));
    EXPECT_EQ(iterate(), kOVSideFileOK);
    ASSERT_EQ(delivered_.size(), 3u);
    EXPECT_EQ(delivered_[0].path, "/usr/lib/libone.so");
    EXPECT_EQ(delivered_[0].firstUUIDByte, 0x10);
    EXPECT_EQ(delivered_[0].loadAddress, 0x7FF800001000ULL);
    EXPECT_EQ(delivered_[1].path, "");
    EXPECT_EQ(delivered_[2].path, longest);  // 1024 bytes, terminated
    EXPECT_EQ(delivered_[2].loadAddress, 0x0102030405060708ULL);

    // A directory with its slash, and the configured default directory.
    EXPECT_EQ(iterate((dir_ + "/").c_str()), kOVSideFileOK);
    // The directory is process-wide state, so it is saved here and put back at the end; no fatal
    // assertion lies between that could skip the restore.
    std::string saved = OVSharedCacheSideFileDirectory();
    EXPECT_EQ(saved, "/var/db/stallscope/");
    OVSetSharedCacheSideFileDirectory(dir_);
    delivered_.clear();
    EXPECT_EQ(dscsym_iterate_binaries(nullptr, kCacheUUID, [&](const char*, const uint8_t*, uint64_t) {
                  delivered_.push_back({});
              }),
              kOVSideFileOK);
    EXPECT_EQ(delivered_.size(), 3u);
    OVSetSharedCacheSideFileDirectory(saved);
}

TEST_F(OVSharedCacheSideFileTest, ArgumentErrors) {
    // A valid file with no entries is in place, so the errors below can come only from the
    // arguments, as the final call confirms.
    write(SideFileBuilder().header(0xFACE, 0));
    const uint8_t zero[16] = {};
    EXPECT_EQ(iterate(nullptr, nullptr), kOVSideFileBadArgument);
    EXPECT_EQ(iterate(nullptr, zero), kOVSideFileBadArgument);
    EXPECT_EQ(dscsym_iterate_binaries(dir_.c_str(), kCacheUUID, nullptr), kOVSideFileBadArgument);
    EXPECT_EQ(iterate(), kOVSideFileOK);
}

TEST_F(OVSharedCacheSideFileTest, FileThatCannotBeOpenedOrIsNotRegular) {
    EXPECT_EQ(iterate(), kOVSideFileCannotOpen);                         // missing
    EXPECT_EQ(iterate(nullptr, kOtherUUID), kOVSideFileCannotOpen);      // other UUID, other name
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);                           // must not hang
    EXPECT_EQ(iterate(), kOVSideFileCannotOpen);
    unlink(file_.c_str());
    // A directory can be opened read-only, so a successful open alone does not prove a regular
    // file.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    EXPECT_EQ(iterate(), kOVSideFileCannotOpen);
    // unlink in TearDown does not remove a directory, and the temporary directory could then not
    // be removed either.
    rmdir(file_.c_str());
}

TEST_F(OVSharedCacheSideFileTest, DamagedFilesGiveTheirCodes) {
    const Binary one{0x10, 0x1000, "/usr/lib/libone.so"};
    const Binary two{0x20, 0x2000, "/usr/lib/libtwo.so"};
    // deliveredBefore counts the entries handed over before the error. "second record cut" is 20 +
    // 34 + 30 = 84 bytes, exactly the 20 + 2 x 32 that the up-front size test wants, so only
    // reading the second record finds it 2 bytes short. With length 65535 and only 64 bytes left,
    // the length limit must be tested before the path is read, or the code would be
    // kOVSideFileShortPath.
    struct Case {
        const char* what;
        SideFileBuilder file;
        int code;
        size_t deliveredBefore;
    } cases[] = {
        {"empty file", SideFileBuilder(), kOVSideFileShortHeader, 0},
        {"short header", SideFileBuilder().header(0xFACE, 0).truncate(19), kOVSideFileShortHeader, 0},
        {"big-endian magic", SideFileBuilder().header(0xCEFA, 0), kOVSideFileBadMagic, 0},
        {"wrong magic", SideFileBuilder().header(0x1234, 0), kOVSideFileBadMagic, 0},
        {"other cache UUID", SideFileBuilder().header(0xFACE, 0, kOtherUUID), kOVSideFileUUIDMismatch, 0},
        // The records of 3 entries need 116 bytes; two entries with paths
        // come to 136, so only the path-free size test can catch it.
        {"3 entries, 2 present", SideFileBuilder().header(0xFACE, 3).entry(one).entry(two).truncate(115),
         kOVSideFileTruncated, 0},
        {"3 entries, 2 records", SideFileBuilder().header(0xFACE, 3).entry({0x10, 1, ""}).entry({0x20, 2, ""}),
         kOVSideFileTruncated, 0},
        {"second record cut", SideFileBuilder().header(0xFACE, 2).entry({0x10, 1, "/a"}).raw(30),
         kOVSideFileShortEntry, 1},
        {"path cut", SideFileBuilder().header(0xFACE, 2).entry(one).entry(two).truncate(20 + 32 + 18 + 32 + 5),
         kOVSideFileShortPath, 1},
        {"path length 1025",
         SideFileBuilder().header(0xFACE, 2).entry(one).entry({0x20, 2, std::string(1025, 'q')}),
         kOVSideFilePathTooLong, 1},
        {"path length 65535", SideFileBuilder().header(0xFACE, 1).entry({0x20, 2, "", 65535}).raw(64),
         kOVSideFilePathTooLong, 0},
    };
    for (auto& c : cases) {
        write(c.file);
        EXPECT_EQ(iterate(), c.code) << c.what;
        EXPECT_EQ(delivered_.size(), c.deliveredBefore) << c.what;
    }
}

TEST_F(OVSharedCacheSideFileTest, PathWithEmbeddedNulIsCutThere) {
    // The explicit length 17 (10 + NUL + 6) keeps the bytes after the NUL, which a plain literal
    // conversion would drop.
    std::string path("/usr/lib/a\0hidden", 17);
    write(SideFileBuilder().header(0xFACE, 1).entry({0x10, 1, path}));
    EXPECT_EQ(iterate(), kOVSideFileOK);
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].path, "/usr/lib/a");
}

}  // namespace
