// The data of one ELF binary, shared process-wide: however many processes map
// a library, and however often their symbolicators are flushed, its headers,
// symbol table and line tables are read once. Images are found again by
// build-id (or by file identity for binaries without one) while anything
// still refers to them.
//
// Symbols and source lines are read lazily through libdwfl/libdw. Those
// objects are not thread-safe, so every use of them holds the image's mutex;
// the finished symbol table is immutable and searched without a lock.
#pragma once

#include <elfutils/libdwfl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/OVLinuxElfFile.h"
#include "platform/linux/OVLinuxLineTable.h"
#include "platform/linux/OVLinuxSymbolTable.h"

class OVLinuxElfImage {
public:
    struct Segment {
        uint64_t vaddr;
        uint64_t memsz;
        uint64_t offset;
        uint32_t flags;  // PF_X, PF_W, PF_R
    };
    struct Section {
        std::string name;
        uint64_t address;
        uint64_t size;
    };

    // The shared image of an open file; consumes `fd`. `path` names the file
    // as its user knows it (debuglink names are looked up next to it).
    // Null when it is not an executable or shared-object ELF file.
    static std::shared_ptr<OVLinuxElfImage> imageForDescriptor(int fd, const std::string& path);
    // The same for a path, opened without blocking; regular files only.
    static std::shared_ptr<OVLinuxElfImage> imageForPath(const std::string& path);

    ~OVLinuxElfImage();
    OVLinuxElfImage(const OVLinuxElfImage&) = delete;
    OVLinuxElfImage& operator=(const OVLinuxElfImage&) = delete;

    const std::string& path() const { return path_; }
    const std::optional<OVLinuxBuildId>& buildId() const { return buildId_; }
    uint16_t elfType() const { return type_; }
    bool hasInterpreter() const { return hasInterpreter_; }
    // A separate debug file: section headers and DWARF, but no loadable code.
    bool isDebugFile() const { return isDebugFile_; }
    const std::vector<Segment>& loadSegments() const { return segments_; }
    const std::vector<Section>& sections() const { return sections_; }
    // The lowest address a PT_LOAD segment maps, page-aligned, before load bias.
    uint64_t lowestAddress() const { return lowestAddress_; }

    // Symbols by file virtual address; read on first use.
    const OVLinuxSymbolTable& symbols() const;
    // The line-table row holding a file virtual address.
    bool sourceInfo(uint64_t address, OVLinuxLineTable::Result& out) const;
    // The separate debug file in use, when one was found.
    std::optional<std::string> debugFilePath() const;

private:
    OVLinuxElfImage() = default;
    static std::shared_ptr<OVLinuxElfImage> load(int fd, const std::string& path);
    Dwfl_Module* moduleLocked() const;
    bool dwarfIsSafeLocked() const;

    std::string path_;
    int fd_ = -1;
    std::optional<OVLinuxBuildId> buildId_;
    uint16_t type_ = 0;
    bool hasInterpreter_ = false;
    bool isDebugFile_ = false;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    uint64_t lowestAddress_ = 0;

    mutable std::once_flag symbolsOnce_;
    mutable OVLinuxSymbolTable symbols_;

    // Guards everything below: the libdwfl/libdw objects.
    mutable std::mutex mutex_;
    mutable Dwfl_Callbacks callbacks_{};
    mutable std::string debuginfoPath_;
    mutable char* debuginfoPathPointer_ = nullptr;
    mutable Dwfl* dwfl_ = nullptr;
    mutable Dwfl_Module* module_ = nullptr;
    mutable bool dwarfTried_ = false;
    mutable std::unique_ptr<OVLinuxLineTable> lines_;
};
