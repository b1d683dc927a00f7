/*
 * Builds one in-memory image per ELF binary and answers symbol, source-line and debug-file queries
 * from it. A descriptor is matched by file identity first; on a miss, headers, segments and
 * sections are read at once, and the result is matched again by build-id before it is cached. The
 * caches hold weak references, so an image lives only as long as its users. Symbols and line
 * tables wait for the first query, which sets up a libdwfl session under the image's mutex and
 * keeps it until the image is destroyed.
 */
#include "platform/linux/OVLinuxElfImage.h"

#include <elf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <tuple>

#include "platform/linux/OVLinuxDebugFileFinder.h"

namespace {

// Same file on disk: device, inode, size and modification time.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

// The mutex guards both maps and the counter. Entries are weak, so the cache alone never keeps a
// file open; an expired entry counts as a miss.
struct ImageCache {
    std::mutex mutex;
    std::map<FileIdentity, std::weak_ptr<OVLinuxElfImage>> byFile;
    std::map<OVLinuxBuildId, std::weak_ptr<OVLinuxElfImage>> byBuildId;
    size_t insertions = 0;

    // The caller holds the mutex. Dead entries are removed on every 64th call (64, 128, ...),
    // which spreads the cost of walking both maps; until then they only take up space.
    void sweepLocked() {
        if (++insertions % 64 != 0) return;
        std::erase_if(byFile, [](const auto& kv) { return kv.second.expired(); });
        std::erase_if(byBuildId, [](const auto& kv) { return kv.second.expired(); });
    }
};

// Allocated once and never freed, so a lookup made while other statics are being destroyed still
// finds a live mutex.
ImageCache& imageCache() {
    static auto* cache = new ImageCache();
    return *cache;
}

// Must be a power of two, because load() builds a rounding mask from it; 4096 stands in when
// sysconf fails.
uint64_t pageSize() {
    static const uint64_t size = [] {
        long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<uint64_t>(s) : 4096;
    }();
    return size;
}

// STT_NOTYPE is kept because assembly labels often carry no type. Section, file and thread-local
// symbols are dropped; a thread-local value is an offset, not an address.
bool symbolTypeWanted(unsigned type) {
    return type == STT_FUNC || type == STT_OBJECT || type == STT_NOTYPE || type == STT_GNU_IFUNC;
}

// Whether a DWARF file names an alternate (dwz) file that is missing here.
// libdwfl would then try to download it, so such DWARF is not used.
bool needsMissingAltFile(const char* debugPath) {
    if (!debugPath) return false;
    int fd = OVLinuxOpenRegularFile(debugPath);
    if (fd < 0) return false;
    bool missing = false;
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    size_t shstrndx = 0;
    if (elf && elf_getshdrstrndx(elf, &shstrndx) == 0) {
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr)) continue;
            const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
            if (!name || strcmp(name, ".gnu_debugaltlink") != 0) continue;
            // Counts as missing until a matching file is found, so a damaged or empty link section
            // also rules the DWARF out.
            missing = true;
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (data && data->d_buf && data->d_size > 0) {
                const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
                // The section holds a file name, a NUL, then the raw build-id up to its end. With
                // a 5-character name and 26 bytes in total, the NUL is at 5, idStart is 6 and the
                // id is the last 20 bytes.
                const void* nul = memchr(bytes, 0, data->d_size);
                if (nul) {
                    size_t idStart = static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) + 1;
                    if (idStart < data->d_size) {
                        OVLinuxBuildId altId(bytes + idStart, bytes + data->d_size);
                        std::string hex = OVLinuxBuildIdHex(altId);
                        for (const std::string& root : OVLinuxDebugFileFinder::shared().buildIdDirectories()) {
                            // Id bytes ab cd ef give <root>/.build-id/ab/cdef.debug. The id has at
                            // least one byte here, so the hex text has the two characters that
                            // substr(2) needs.
                            std::string path =
                                root + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
                            std::optional<OVLinuxBuildId> id = OVLinuxBuildIdOfFile(path);
                            // The file's own build-id has to agree; a file that merely sits at the
                            // expected path is not enough.
                            if (id && *id == altId) missing = false;
                        }
                    }
                }
            }
            break;
        }
    }
    if (elf) elf_end(elf);
    close(fd);
    return missing;
}

}  // namespace

// The session ends in the destructor body, before the members go, because libdwfl keeps a pointer
// to callbacks_. The module has its own duplicate descriptor, so fd_ is closed separately.
OVLinuxElfImage::~OVLinuxElfImage() {
    if (dwfl_) dwfl_end(dwfl_);
    if (fd_ >= 0) close(fd_);
}

std::shared_ptr<OVLinuxElfImage> OVLinuxElfImage::imageForPath(const std::string& path) {
    int fd = OVLinuxOpenRegularFile(path.c_str());
    if (fd < 0) return nullptr;
    return imageForDescriptor(fd, path);
}

// Takes over the descriptor on every path: it is closed on rejection or a cache hit, and otherwise
// passed to load().
std::shared_ptr<OVLinuxElfImage> OVLinuxElfImage::imageForDescriptor(int fd, const std::string& path) {
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // Size and modification time are part of the key, so a file rewritten in place under the same
    // inode is normally read afresh.
    FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    ImageCache& cache = imageCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.byFile.find(identity);
        if (it != cache.byFile.end()) {
            if (auto image = it->second.lock()) {
                close(fd);
                return image;
            }
        }
    }
    // Parsing runs without the cache lock so that a large file does not hold up other lookups. Two
    // threads may therefore load the same file; with a build-id, the later one finds the first
    // image below and drops its own.
    std::shared_ptr<OVLinuxElfImage> image = load(fd, path);
    if (!image) return nullptr;
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Another path to the same build-id (a copy, a container's view) shares
    // the image already loaded.
    if (image->buildId_) {
        // operator[] adds an empty slot for a new build-id, and locking that gives null, so new
        // and expired entries take the same path.
        auto& slot = cache.byBuildId[*image->buildId_];
        if (auto existing = slot.lock()) {
            // Remembering this file's identity too lets the next request for it return before any
            // parsing. The shared image keeps the path it was first loaded with.
            cache.byFile[identity] = existing;
            return existing;
        }
        slot = image;
    }
    cache.byFile[identity] = image;
    cache.sweepLocked();
    return image;
}

// Owns `fd` from the start: closed here on rejection, otherwise stored in the image, whose
// destructor closes it.
std::shared_ptr<OVLinuxElfImage> OVLinuxElfImage::load(int fd, const std::string& path) {
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    GElf_Ehdr ehdr;
    // Only ET_EXEC and ET_DYN pass; object files, core dumps and archives are refused.
    if (!elf || elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &ehdr) ||
        (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN)) {
        if (elf) elf_end(elf);
        close(fd);
        return nullptr;
    }
    std::shared_ptr<OVLinuxElfImage> image(new OVLinuxElfImage());
    image->path_ = path;
    image->fd_ = fd;
    image->type_ = ehdr.e_type;
    image->buildId_ = OVLinuxBuildIdOfElf(elf);

    size_t phnum = 0;
    bool haveLowest = false;
    if (elf_getphdrnum(elf, &phnum) == 0) {
        for (size_t i = 0; i < phnum; ++i) {
            GElf_Phdr phdr;
            if (!gelf_getphdr(elf, static_cast<int>(i), &phdr)) continue;
            if (phdr.p_type == PT_INTERP) image->hasInterpreter_ = true;
            if (phdr.p_type != PT_LOAD || phdr.p_memsz == 0) continue;
            image->segments_.push_back({phdr.p_vaddr, phdr.p_memsz, phdr.p_offset, phdr.p_flags});
            // Rounds down to the page start: with 4096-byte pages, 0x3dd0 becomes 0x3000.
            uint64_t low = phdr.p_vaddr & ~(pageSize() - 1);
            // lowestAddress_ starts at 0, which would win every comparison, so the flag makes the
            // first segment set it unconditionally.
            if (!haveLowest || low < image->lowestAddress_) image->lowestAddress_ = low;
            haveLowest = true;
        }
    }

    size_t shstrndx = 0;
    bool hasDwarf = false, textIsNobits = false;
    if (elf_getshdrstrndx(elf, &shstrndx) == 0) {
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr)) continue;
            const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
            if (!name) continue;
            if (strcmp(name, ".debug_info") == 0) hasDwarf = true;
            // A separate debug file keeps the .text header but not its bytes, which SHT_NOBITS
            // shows. Together with .debug_info this tells it from an ordinary binary.
            if (strcmp(name, ".text") == 0 && shdr.sh_type == SHT_NOBITS) textIsNobits = true;
            // Only sections that occupy memory at run time are kept. Others, such as .debug_info,
            // usually have address 0 and would add false ranges to the symbol bounds.
            if ((shdr.sh_flags & SHF_ALLOC) && shdr.sh_size > 0)
                image->sections_.push_back({name, shdr.sh_addr, shdr.sh_size});
        }
    }
    image->isDebugFile_ = hasDwarf && textIsNobits;
    elf_end(elf);
    return image;
}

// The caller holds mutex_. Once dwfl_ exists the stored module_ is returned even when it is null,
// so a failed report is not repeated; only a failed dwfl_begin is tried again.
Dwfl_Module* OVLinuxElfImage::moduleLocked() const {
    if (dwfl_) return module_;
    OVLinuxDebugFileFinder::shared().fillDwflCallbacks(callbacks_, debuginfoPath_, debuginfoPathPointer_);
    dwfl_ = dwfl_begin(&callbacks_);
    if (!dwfl_) return nullptr;
    // libdwfl takes over the descriptor it is given when the report succeeds, so it gets a
    // duplicate and fd_ stays with the image. After a failed report the duplicate is still ours to
    // close.
    int fd = dup(fd_);
    if (fd < 0) return nullptr;
    dwfl_report_begin(dwfl_);
    // Reported at its own link addresses (bias 0): the load bias of each
    // process is applied by the owner views, so one image serves all of them.
    std::string name = path_.substr(path_.rfind('/') + 1);
    module_ = dwfl_report_elf(dwfl_, name.c_str(), path_.c_str(), fd, 0, true);
    if (!module_) close(fd);
    dwfl_report_end(dwfl_, nullptr, nullptr);
    return module_;
}

// call_once builds the table a single time and makes it visible to other threads, which then read
// it without mutex_. Without a module the table stays empty for the life of the image.
const OVLinuxSymbolTable& OVLinuxElfImage::symbols() const {
    std::call_once(symbolsOnce_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        Dwfl_Module* mod = moduleLocked();
        if (!mod) return;
        // Negative on failure, which leaves nothing to reserve and skips the loop.
        int count = dwfl_module_getsymtab(mod);
        std::vector<OVLinuxSymbolTable::Candidate> candidates;
        candidates.reserve(count > 0 ? static_cast<size_t>(count) : 0);
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (int i = 1; i < count; ++i) {
            GElf_Sym sym;
            GElf_Addr addr = 0;
            GElf_Word shndx = 0;
            const char* name = dwfl_module_getsym_info(mod, i, &sym, &addr, &shndx, nullptr, nullptr);
            // Names starting with '$' include the ARM mapping symbols ($x, $d), which mark code
            // and data runs rather than functions.
            if (!name || !*name || name[0] == '$') continue;
            if (!symbolTypeWanted(GELF_ST_TYPE(sym.st_info))) continue;
            // libdwfl reports -1 for a symbol in a section that is not allocated; like undefined,
            // absolute and common symbols, it has no place in the mapped image.
            if (shndx == SHN_UNDEF || shndx == SHN_ABS || shndx == SHN_COMMON || shndx == static_cast<GElf_Word>(-1))
                continue;
            unsigned bind = GELF_ST_BIND(sym.st_info);
            // Versioned definitions carry their version in the symbol table
            // ("memcpy@@GLIBC_2.14"); the function's name is the part before.
            std::string_view shown(name);
            if (size_t at = shown.find('@'); at != std::string_view::npos && at > 0) shown = shown.substr(0, at);
            candidates.push_back({addr, sym.st_size, shown, bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE});
        }
        std::vector<OVLinuxSymbolTable::Bound> bounds;
        // Ends are exclusive: address 0x1000 with size 0x200 gives 0x1000 to 0x1200.
        for (const Section& s : sections_) bounds.push_back({s.address, s.address + s.size});
        symbols_ = OVLinuxSymbolTable(candidates, std::move(bounds));
    });
    return symbols_;
}

// Needs mutex_ and a non-null module_. The symbol table is requested first because debugFile stays
// null until libdwfl has searched; with no separate file, the binary itself is checked.
bool OVLinuxElfImage::dwarfIsSafeLocked() const {
    const char* mainFile = nullptr;
    const char* debugFile = nullptr;
    dwfl_module_getsymtab(module_);  // looks for the debug file
    dwfl_module_info(module_, nullptr, nullptr, nullptr, nullptr, nullptr, &mainFile, &debugFile);
    return !needsMissingAltFile(debugFile ? debugFile : path_.c_str());
}

bool OVLinuxElfImage::sourceInfo(uint64_t address, OVLinuxLineTable::Result& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the attempt, so a binary without usable DWARF costs one search, not one per
    // address.
    if (!dwarfTried_) {
        dwarfTried_ = true;
        // The order matters: the second check uses the module made by the first, and both come
        // before dwfl_module_getdwarf, which could go looking for the alternate file.
        if (moduleLocked() && dwarfIsSafeLocked()) {
            Dwarf_Addr bias = 0;
            if (Dwarf* dwarf = dwfl_module_getdwarf(module_, &bias))
                lines_ = std::make_unique<OVLinuxLineTable>(dwarf, static_cast<int64_t>(bias));
        }
    }
    return lines_ && lines_->lookup(address, out);
}

std::optional<std::string> OVLinuxElfImage::debugFilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!moduleLocked()) return std::nullopt;
    dwfl_module_getsymtab(module_);
    const char* mainFile = nullptr;
    const char* debugFile = nullptr;
    dwfl_module_info(module_, nullptr, nullptr, nullptr, nullptr, nullptr, &mainFile, &debugFile);
    // Equal names mean the debug data is in the binary itself, so there is no separate file to
    // report.
    if (!debugFile || (mainFile && strcmp(mainFile, debugFile) == 0)) return std::nullopt;
    return std::string(debugFile);
}
