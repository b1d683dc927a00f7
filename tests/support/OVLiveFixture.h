// Helpers of the live stackshot tests: the thread fixture as a child
// process, the function symbols of an ELF file, build-ids read by readelf,
// and a plain decoding of stackshot buffers used as an independent oracle.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A running fixture program, talked to over its standard input and output.
// The destructor kills and reaps it.
class OVLiveFixture {
public:
    // Starts `path` with `args` and waits (bounded) for its "ready" line.
    static std::optional<OVLiveFixture> start(const std::string& path, const std::vector<std::string>& args);
    OVLiveFixture(OVLiveFixture&& other) noexcept;
    OVLiveFixture& operator=(OVLiveFixture&&) = delete;
    ~OVLiveFixture();

    pid_t pid() const { return pid_; }
    // Sends one command line and returns the answer line (empty on time-out).
    std::string command(const std::string& line, int timeoutMs = 5000);
    // Ids of the parked threads (the "tids" command).
    std::vector<pid_t> parkedThreads();
    // Kills the fixture now and reaps it.
    void kill();

private:
    OVLiveFixture() = default;
    std::string readLine(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1;   // its stdin
    int out_ = -1;  // its stdout
    std::string pending_;
};

struct OVElfFunction {
    std::string name;
    uint64_t start = 0;  // link-time address
    uint64_t size = 0;
};

// Function symbols of an ELF file (.symtab, else .dynsym), and the lowest
// PT_LOAD virtual address (subtracted from a load address to get the bias).
struct OVElfSymbols {
    std::vector<OVElfFunction> functions;
    uint64_t firstLoadVaddr = 0;
    const OVElfFunction* functionAt(uint64_t linkAddress) const;
};
std::optional<OVElfSymbols> OVReadElfSymbols(const std::string& path);

// The GNU build-id of a file as lowercase hex, as readelf -n shows it.
std::string OVReadelfBuildId(const std::string& path);

// True when this process may ptrace a child of its own (the machine allows
// ptrace at all); `why` says what failed otherwise.
bool OVPtraceAvailable(std::string& why);

// Every thread of `pid` that has a tracer, or is in a stop ('T'/'t').
std::vector<pid_t> OVTracedOrStoppedThreads(pid_t pid);

// A stackshot buffer decoded field by field, with its own bounds checks.
struct OVDecodedThread {
    uint64_t tid = 0;
    uint64_t waitEvent = 0, continuation = 0, userNs = 0, systemNs = 0;
    int32_t runState = 0, basePriority = 0, scheduledPriority = 0;
    uint8_t flags = 0;
    std::string name;
    std::vector<uint64_t> kernelFrames;  // innermost first
    std::vector<uint64_t> userFrames;    // innermost first
};
struct OVDecodedImage {
    uint64_t loadAddress = 0;
    std::string uuidHex;  // 32 lowercase hex digits
};
struct OVDecodedTask {
    int32_t pid = 0;
    uint64_t uniqueId = 0;
    int32_t suspendCount = 0, taskSize = 0, faults = 0, pageIns = 0;
    uint32_t flags = 0;
    std::string name;
    std::vector<OVDecodedImage> images;
    std::vector<OVDecodedThread> threads;
};
// Decodes; false (with what was decoded so far) when the buffer is damaged
// or has trailing bytes that are not a record.
bool OVDecodeStackshot(const uint8_t* data, size_t size, std::vector<OVDecodedTask>& tasks);
