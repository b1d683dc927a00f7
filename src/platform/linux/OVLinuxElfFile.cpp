/*
 * Opens files, extracts GNU build-ids and converts them to UUID bytes or hex text.
 * OVLinuxBuildIdOfFile opens a descriptor and a libelf handle, and OVLinuxBuildIdOfElf walks the
 * notes through libelf. OVLinuxBuildIdFromNotes does the same walk over raw bytes without libelf.
 * An absent result covers unreadable files as well as files with no id.
 */
#include "platform/linux/OVLinuxElfFile.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Both note walkers pass over longer descriptors and go on to the next note.
constexpr size_t kMaxBuildIdLength = 64;

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

std::optional<OVLinuxBuildId> buildIdFromElfData(Elf_Data* data) {
    if (!data || !data->d_buf) return std::nullopt;
    GElf_Nhdr nhdr;
    size_t offset = 0, nameOffset = 0, descOffset = 0;
    while (offset < data->d_size) {
        size_t next = gelf_getnote(data, offset, &nhdr, &nameOffset, &descOffset);
        // Zero means the end or a malformed note; the second test makes sure the loop advances.
        if (next == 0 || next <= offset) break;
        const char* base = static_cast<const char*>(data->d_buf);
        // The name size of 4 counts the terminating zero, so memcmp checks "GNU" together with
        // that byte.
        if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == 4 && memcmp(base + nameOffset, "GNU", 4) == 0 &&
            nhdr.n_descsz > 0 && nhdr.n_descsz <= kMaxBuildIdLength) {
            const auto* d = reinterpret_cast<const uint8_t*>(base + descOffset);
            return OVLinuxBuildId(d, d + nhdr.n_descsz);
        }
        offset = next;
    }
    return std::nullopt;
}

}  // namespace

int OVLinuxOpenRegularFile(const char* path) {
    if (!path || !*path) return -1;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then
    // checked on the descriptor, so it describes the very file that was opened. The caller closes
    // the result.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<OVLinuxBuildId> OVLinuxBuildIdFromNotes(const uint8_t* data, size_t size) {
    if (!data) return std::nullopt;
    size_t offset = 0;
    while (offset < size && size - offset >= 12) {
        uint32_t namesz, descsz, type;
        // The buffer may be unaligned, so the fields are copied out. They are read in the host's
        // byte order.
        memcpy(&namesz, data + offset, 4);
        memcpy(&descsz, data + offset + 4, 4);
        memcpy(&type, data + offset + 8, 4);
        size_t nameStart = offset + 12;
        // Sizes are compared with what is left, not added to an offset, so a huge value can't
        // wrap. For name size 4 and descriptor size 20 at offset 0, the name starts at 12, the
        // descriptor at 16 and the next note at 36.
        if (namesz > size - nameStart) break;
        size_t descStart = nameStart + align4(namesz);
        // Padding the name can push descStart past the end, so that is tested before the
        // subtraction.
        if (descStart > size || descsz > size - descStart) break;
        if (type == NT_GNU_BUILD_ID && namesz == 4 && memcmp(data + nameStart, "GNU", 4) == 0 && descsz > 0 &&
            descsz <= kMaxBuildIdLength)
            return OVLinuxBuildId(data + descStart, data + descStart + descsz);
        size_t next = descStart + align4(descsz);
        if (next <= offset) break;
        offset = next;
    }
    return std::nullopt;
}

std::optional<OVLinuxBuildId> OVLinuxBuildIdOfElf(Elf* elf) {
    if (!elf || elf_kind(elf) != ELF_K_ELF) return std::nullopt;
    size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) == 0) {
        for (size_t i = 0; i < phnum; ++i) {
            GElf_Phdr phdr;
            if (!gelf_getphdr(elf, static_cast<int>(i), &phdr) || phdr.p_type != PT_NOTE) continue;
            // Notes in a segment aligned to 8 are padded differently, and the data type tells
            // libelf which layout to step through.
            Elf_Data* data = elf_getdata_rawchunk(elf, static_cast<int64_t>(phdr.p_offset), phdr.p_filesz,
                                                  phdr.p_align == 8 ? ELF_T_NHDR8 : ELF_T_NHDR);
            if (auto id = buildIdFromElfData(data)) return id;
        }
    }
    // Section headers serve as the fallback, for example for relocatable objects, which have no
    // program headers.
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_NOTE) continue;
        if (auto id = buildIdFromElfData(elf_getdata(scn, nullptr))) return id;
    }
    return std::nullopt;
}

std::optional<OVLinuxBuildId> OVLinuxBuildIdOfFile(const std::string& path) {
    int fd = OVLinuxOpenRegularFile(path.c_str());
    if (fd < 0) return std::nullopt;
    // libelf requires this call before elf_begin.
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    // A failed elf_begin gives null, which yields an absent id. The id is a copy, so it outlives
    // the mapping that elf_end releases.
    std::optional<OVLinuxBuildId> id = OVLinuxBuildIdOfElf(elf);
    if (elf) elf_end(elf);
    close(fd);
    return id;
}

std::array<uint8_t, 16> OVLinuxUUIDBytesForBuildId(const OVLinuxBuildId& buildId) {
    std::array<uint8_t, 16> bytes{};
    // A 20-byte id loses its last four bytes; an 8-byte id is followed by eight zeros.
    memcpy(bytes.data(), buildId.data(), std::min(buildId.size(), bytes.size()));
    return bytes;
}

std::string OVLinuxBuildIdHex(const OVLinuxBuildId& buildId) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(buildId.size() * 2);
    for (uint8_t b : buildId) {
        // High digit first and always two per byte, so 0x05 becomes "05" and the text length stays
        // twice the byte count.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}
