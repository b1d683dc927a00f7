// Independent tools as oracles for the symbolication tests (nm, addr2line,
// eu-addr2line, readelf), and a live fixture process to symbolicate.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Runs argv (no shell) and returns its standard output, or absent when it
// could not run or exited non-zero.
std::optional<std::string> OVRunTool(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extraEnv = {});

struct OVNmSymbol {
    uint64_t address = 0;
    uint64_t size = 0;  // 0 when nm shows none
    char type = 0;
    std::string name;
};
// `nm -S --defined-only` (with -D for the dynamic table).
std::vector<OVNmSymbol> OVNm(const std::string& path, bool dynamic = false);

// The fixture program's own sized functions as nm shows them, one per
// address, named by the one name the alias rule must choose ("fixture_alfa"
// among the four names at one address).
struct OVFixtureFunction {
    uint64_t address;
    uint64_t size;
    std::string name;
};
std::vector<OVFixtureFunction> OVFixtureFunctions(const std::string& unstrippedPath);

struct OVLine {
    std::string file;  // base name; "??" when unknown
    uint32_t line = 0;
    uint32_t column = 0;
};
// addr2line (file and line) and eu-addr2line (column) for each address.
std::vector<OVLine> OVAddr2Line(const std::string& path, const std::vector<uint64_t>& addresses);

// The build-id from `readelf -n`, as lower-case hex; empty when none.
std::string OVReadelfBuildId(const std::string& path);

struct OVSection {
    std::string name;
    uint64_t address;
    uint64_t size;
};
// Allocated sections from `readelf -SW`.
std::vector<OVSection> OVReadelfSections(const std::string& path);

std::string OVSymbFixture(const std::string& name);

// A fixture started with --wait: alive until destroyed.
class OVLiveFixture {
public:
    explicit OVLiveFixture(const std::string& path);
    ~OVLiveFixture();
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    // Sends one command line and returns the reply line.
    std::string command(const std::string& line);
    // Start address of the mapping of `path` at file offset 0, from /proc/PID/maps.
    uint64_t mappingStart(const std::string& path) const;

private:
    std::string readLine();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool ready_ = false;
};
