// Feeds arbitrary bytes to the shared-cache side-file reader. The requested
// UUID is taken from the input's own header, so most inputs get past the
// UUID check and reach the entry records.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utilities/OVSharedCacheSideFile.h"
#include "utilities/OVUUID.h"

namespace {
const std::string& directory() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ov-fuzz-sidefile-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::string(tmpl) + "/";
    }();
    static const bool cleanup = [] {
        std::atexit([] { rmdir(dir.c_str()); });
        return true;
    }();
    (void)cleanup;
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t uuid[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    if (size >= 20) {
        std::memcpy(uuid, data + 4, 16);
        if (uuidForBytes(uuid)->isNull()) uuid[0] = 1;
    }
    std::string path = directory() + "OLDDSC-" + uuidForBytes(uuid)->string();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    uint64_t checksum = 0;
    dscsym_iterate_binaries(directory().c_str(), uuid, [&](const char* p, const uint8_t* entry, uint64_t address) {
        checksum += std::strlen(p) + entry[31] + address;
    });
    unlink(path.c_str());
    return 0;
}
