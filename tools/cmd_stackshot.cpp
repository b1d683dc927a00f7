// `orvane stackshot show FILE [--json]`: prints what a raw stackshot buffer
// holds, record by record, for people (aligned text) or tools (one JSON
// document).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVCommands.h"
#include "stackshot/OVStackshot.h"
#include "utilities/OVFormatting.h"
#include "utilities/OVTime.h"
#include "utilities/OVUUID.h"

// Raw buffers are read whole; anything larger than this is not a stackshot.
constexpr uint64_t kMaxStackshotFileSize = uint64_t(1) << 30;

// Reads `path` whole. On failure prints one line to stderr and returns
// nothing.
std::optional<OVStackshotFile> OVReadStackshotFile(const std::string& path) {
    // Each failure path ends in `return fail(...)`: the helper prints the one line and hands back
    // `std::nullopt`, which converts to the empty optional the caller tests. The reason text is
    // made from `errno` before the call, so closing the descriptor on the way out cannot change
    // what is reported.
    auto fail = [&](const char* reason) {
        std::fprintf(stderr, "orvane: cannot read stackshot file %s: %s\n", path.c_str(), reason);
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    // Closes the descriptor on every return below, the failures inside the read loop included. It
    // is declared only after the check on `fd`, so it never holds a negative descriptor.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    // Opening a directory read-only succeeds, so it has to be turned away here to give a clear
    // reason before any reading starts.
    if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
    OVStackshotFile file;
    // Whole seconds and nanoseconds are joined, then shifted from the Unix epoch to the reference
    // date. `showStackshot` passes this value on as the wall time when the buffer has no header of
    // its own.
    file.modificationTime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 - kOVReferenceDateUnixOffset;
    uint8_t chunk[65536];
    // Reads until end of file instead of relying on `st_size`, so a pipe, or a file that grows
    // meanwhile, is still read to its end. An empty file is no failure here: it comes back with
    // zero bytes.
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        // Tested before the insert, so the vector never grows past the limit. A file of exactly
        // 1073741824 bytes is accepted; one byte more is refused.
        if (file.bytes.size() + uint64_t(n) > kMaxStackshotFileSize) return fail("file too large");
        file.bytes.insert(file.bytes.end(), chunk, chunk + n);
    }
    return file;
}

namespace {

using Json = nlohmann::ordered_json;

// The pointer carries no length, so it must point at a whole UUID. The callers ask for one only
// after `numImageInfos` or `hasSharedCache` has said that it exists.
std::string uuidText(const uint8_t* bytes) { return uuidForBytes(bytes)->string(); }

// Process names are untrusted bytes: printable ASCII as is, the rest as \xNN
// so nothing reaches the terminal as a control sequence.
std::string printable(std::string_view text) {
    // Backslash and double quote are escaped as well, so an escape cannot be confused with literal
    // text and a name cannot end the quotes that `printTaskText` puts around it. For example,
    // `a"b` becomes `a\x22b`, and a two-byte UTF-8 letter becomes two escapes. The loop variable
    // must stay `unsigned char`: a negative `char` would be widened and print as more than two hex
    // digits.
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

// Builds a suffix to put straight after a hex number, hence the leading space. With the thread
// table, 0x05 gives " (64-bit user, dispatch queue)". With no named bit set the result is empty
// and no brackets appear. Bits missing from the table get no name, so callers print the raw value
// too. Names follow the order of the table.
std::string flagNames(uint64_t value, std::initializer_list<std::pair<uint64_t, const char*>> names) {
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(value & bit)) continue;
        out += out.empty() ? " (" : ", ";
        out += name;
    }
    if (!out.empty()) out += ")";
    return out;
}

// "visible" and "not visible" are separate bits, not one bit and its opposite: 0x0300 prints both
// names, and a value with neither bit set prints neither.
std::string taskFlagNames(uint32_t flags) {
    return flagNames(flags, {{0x0001, "64-bit user"},
                             {0x0002, "64-bit kernel"},
                             {0x0004, "resource-flagged"},
                             {0x0008, "terminated"},
                             {0x0010, "pid suspended"},
                             {0x0020, "frozen"},
                             {0x0040, "background"},
                             {0x0080, "extended background"},
                             {0x0100, "visible"},
                             {0x0200, "not visible"},
                             {0x0400, "foreground"},
                             {0x0800, "boosted"},
                             {0x1000, "suppressed"},
                             {0x2000, "timer-throttled"}});
}

// The table has no entry for bit 0x80, so that bit shows only in the hex number printed before the
// names.
std::string threadFlagNames(uint8_t flags) {
    return flagNames(flags, {{0x01, "64-bit user"},
                             {0x02, "64-bit kernel"},
                             {0x04, "dispatch queue"},
                             {0x08, "no frame pointers"},
                             {0x10, "background"},
                             {0x20, "passive I/O"},
                             {0x40, "suspended"}});
}

std::string runStateNames(int32_t state) {
    // The cast to unsigned keeps a negative state from being sign-extended to 64 bits, so the
    // names are taken from the same 32 bits that `printThreadText` shows in hex.
    return flagNames(uint32_t(state), {{0x01, "waiting"},
                                       {0x02, "stopped"},
                                       {0x04, "running"},
                                       {0x08, "uninterruptible"},
                                       {0x10, "halted"},
                                       {0x20, "aborting"},
                                       {0x40, "aborting safely"},
                                       {0x80, "idle"}});
}

// ---- JSON ------------------------------------------------------------------

Json microstackshotJson(const OVMicrostackshotData* header) {
    // A buffer without a header becomes JSON null, so the "microstackshot" key is present in
    // either case.
    if (!header) return nullptr;
    // The JSON library makes an object from a braced list when each element is a pair that starts
    // with a string. `ordered_json` then keeps the keys in the order written here.
    return Json{{"cpuNumber", header->cpuNumber()},
                {"timestampInUsUnix", header->timestampInUsUnix()},
                {"microSnapshotFlags", header->microSnapshotFlags()},
                {"systemStatsFlags", header->systemStatsFlags()},
                {"powerstatsFlags", header->powerstatsFlags()}};
}

Json threadJson(const OVStackshotThread& thread) {
    // Started as an explicit array so that a thread without frames gives `[]`; a default `Json`
    // would come out as null. The other lists in this section are started the same way.
    Json frames = Json::array();
    thread.iterateFrames([&](const ov_stack_frame* f) {
        // The casts to bool make these two fields JSON true or false whatever integer type the
        // record uses.
        frames.push_back(Json{{"address", f->address}, {"isKernel", bool(f->isKernel)}, {"is64bit", bool(f->is64bit)}});
    });
    // Times stay in raw nanoseconds and flags stay plain numbers; only the text output converts or
    // names them. A missing dispatch queue is null, which keeps it apart from a queue whose id is
    // 0.
    return Json{{"threadId", thread.threadId()},
                {"state", thread.runState()},
                {"basePriority", thread.basePriority()},
                {"scheduledPriority", thread.scheduledPriority()},
                {"schedulerFlags", thread.schedulerFlags()},
                {"threadFlags", thread.threadFlags()},
                {"qos", thread.qos()},
                {"ioTier", thread.ioTier()},
                {"userTimeNs", thread.userTime()},
                {"systemTimeNs", thread.systemTime()},
                {"waitEvent", thread.waitEvent()},
                {"continuation", thread.continuation()},
                {"dispatchQueueId", thread.hasDispatchQueue() ? Json(thread.dispatchQueueId()) : Json(nullptr)},
                {"powerstatsFlags", thread.powerstatsFlags()},
                {"frames", std::move(frames)}};
}

Json taskJson(const OVStackshotTask& task) {
    Json images = Json::array();
    if (auto infos = task.copyImageInfos())
        for (const auto& info : *infos)
            images.push_back(Json{{"loadAddress", info->loadAddress()}, {"uuid", info->imageUUID()->string()}});
    // Stays null for a task without images, since `mainBinary()` is asked for an entry only when
    // there is at least one.
    Json mainBinary = nullptr;
    if (task.numImageInfos()) {
        OVStackshotImageEntry main = task.mainBinary();
        mainBinary = Json{{"loadAddress", main.loadAddress}, {"uuid", uuidText(main.uuid.data())}};
    }
    Json donations = Json::array();
    if (auto pids = task.copyDonationReceivingPids())
        for (int32_t pid : *pids) donations.push_back(pid);
    Json threads = Json::array();
    task.iterateThreads([&](const OVStackshotThread& thread) { threads.push_back(threadJson(thread)); });
    // The name goes in as raw bytes, without `printable`: escaping control characters is left to
    // the JSON writer, and `printJson` deals with invalid UTF-8. The local arrays are moved in, so
    // they must not be used after this statement.
    return Json{{"pid", task.pid()},
                {"uniqueId", task.uniqueId()},
                {"name", std::string(task.name())},
                {"taskFlags", task.taskFlags()},
                {"suspendCount", task.suspendCount()},
                {"taskSizeInPages", task.taskSize()},
                {"pageFaults", task.faults()},
                {"pageIns", task.pageins()},
                {"copyOnWriteFaults", task.cowFaults()},
                {"latencyQos", task.latencyQos()},
                {"sharedCacheUuid", task.hasSharedCache() ? Json(uuidText(task.sharedCacheUUIDBytes())) : Json(nullptr)},
                {"sharedCacheOffset", task.sharedCacheOffset()},
                {"images", std::move(images)},
                {"mainBinary", std::move(mainBinary)},
                {"donationReceivingPids", std::move(donations)},
                {"powerstatsFlags", task.powerstatsFlags()},
                {"isFromMicrostackshot", task.isFromMicrostackshot()},
                {"threads", std::move(threads)}};
}

void printJson(const OVStackshot& stackshot) {
    // The whole document is built in memory before anything is printed, so a large stackshot needs
    // room for the JSON tree and its text on top of the buffer itself.
    Json tasks = Json::array();
    stackshot.iterateTasks([&](const OVStackshotTask& task) { tasks.push_back(taskJson(task)); });
    Json doc{{"microstackshot", microstackshotJson(stackshot.microstackshotData().get())},
             {"wallTimestamp", stackshot.wallTimestamp()},
             {"tasks", std::move(tasks)}};
    // Names may hold invalid UTF-8: replace it rather than fail.
    std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    // Printing as a C string loses nothing: the JSON writer escapes a NUL inside a name, so the
    // text holds no zero byte.
    std::fprintf(stdout, "%s\n", text.c_str());
}

// ---- Text ------------------------------------------------------------------

constexpr int kKeyWidth = 20;

// The key's field shrinks by the indent, so values start in the same column at every level: 0 +
// 20, 2 + 18 and 4 + 16 all come to 20, plus one space. A key longer than its field pushes its
// value to the right; "Powerstats flags" at indent 4 fills its 16 characters exactly.
void line(int indent, const char* key, const std::string& value) {
    std::printf("%*s%-*s %s\n", indent, "", kKeyWidth - indent, key, value.c_str());
}

std::string hex(uint64_t v) { return OVStringWithFormat("0x%" PRIx64, v); }

// Walks the frames twice because the heading needs the count before the first frame is printed.
void printFramesText(const OVStackshotThread& thread) {
    uint64_t count = 0;
    thread.iterateFrames([&](const ov_stack_frame*) { ++count; });
    std::printf("    Frames (%" PRIu64 ", outermost first)\n", count);
    uint64_t index = 0;
    thread.iterateFrames([&](const ov_stack_frame* f) {
        const char* kind = f->isKernel ? "kernel" : "user";
        // The padding shows the width of the address: 0x1000 prints with 16 digits for a 64-bit
        // frame and with 8 for a 32-bit one. Both are minimum widths, so a larger value is never
        // cut.
        if (f->is64bit)
            std::printf("      %3" PRIu64 "  %-6s  0x%016" PRIx64 "\n", index, kind, f->address);
        else
            std::printf("      %3" PRIu64 "  %-6s  0x%08" PRIx64 "\n", index, kind, f->address);
        ++index;
    });
}

void printThreadText(const OVStackshotThread& thread) {
    std::printf("  Thread %" PRIu64 "\n", thread.threadId());
    line(4, "Run state", OVStringWithFormat("0x%x", uint32_t(thread.runState())) + runStateNames(thread.runState()));
    line(4, "Priority", OVStringWithFormat("base %d, scheduled %d", thread.basePriority(), thread.scheduledPriority()));
    line(4, "Scheduler flags", OVStringWithFormat("0x%x", uint32_t(thread.schedulerFlags())));
    line(4, "Thread flags", OVStringWithFormat("0x%02x", thread.threadFlags()) + threadFlagNames(thread.threadFlags()));
    line(4, "QoS", OVStringWithFormat("%d", thread.qos()));
    line(4, "I/O tier", OVStringWithFormat("%u", thread.ioTier()));
    // Times are held in nanoseconds: 1500000 prints as 0.001500 s.
    line(4, "CPU time", OVStringWithFormat("user %.6f s, system %.6f s", double(thread.userTime()) / 1e9,
                               double(thread.systemTime()) / 1e9));
    line(4, "Wait event", hex(thread.waitEvent()));
    line(4, "Continuation", hex(thread.continuation()));
    line(4, "Dispatch queue", thread.hasDispatchQueue() ? OVStringWithFormat("%" PRIu64, thread.dispatchQueueId()) : "none");
    line(4, "Powerstats flags", OVStringWithFormat("0x%02x", thread.powerstatsFlags()));
    printFramesText(thread);
}

void printTaskText(const OVStackshotTask& task) {
    std::printf("\nTask %d \"%s\"\n", task.pid(), printable(task.name()).c_str());
    line(2, "Unique id", hex(task.uniqueId()));
    line(2, "Task flags", OVStringWithFormat("0x%04x", task.taskFlags()) + taskFlagNames(task.taskFlags()));
    line(2, "Suspend count", OVStringWithFormat("%d", task.suspendCount()));
    line(2, "Task size", OVStringWithFormat("%d pages", task.taskSize()));
    line(2, "Page faults", OVStringWithFormat("%d", task.faults()));
    line(2, "Page-ins", OVStringWithFormat("%d", task.pageins()));
    line(2, "COW faults", OVStringWithFormat("%d", task.cowFaults()));
    line(2, "Latency QoS", OVStringWithFormat("%u", task.latencyQos()));
    line(2, "Shared cache", task.hasSharedCache()
                                ? uuidText(task.sharedCacheUUIDBytes()) + " offset " + hex(task.sharedCacheOffset())
                                : std::string("none"));
    if (task.numImageInfos()) {
        OVStackshotImageEntry main = task.mainBinary();
        line(2, "Main binary", OVStringWithFormat("0x%016" PRIx64 "  ", main.loadAddress) + uuidText(main.uuid.data()));
    } else {
        line(2, "Main binary", "none");
    }
    // Joined with a comma and a space before every pid but the first, so 12 and 34 give "12, 34".
    // A missing list and an empty one both end up as "none".
    std::string donations;
    if (auto pids = task.copyDonationReceivingPids())
        for (int32_t pid : *pids) donations += (donations.empty() ? "" : ", ") + std::to_string(pid);
    line(2, "Donations to", donations.empty() ? "none" : donations);
    line(2, "Powerstats flags", OVStringWithFormat("0x%02x", task.powerstatsFlags()));
    // May hold nothing, so the heading falls back to a count of 0 and the loop is skipped.
    auto infos = task.copyImageInfos();
    std::printf("  Images (%zu)\n", infos ? infos->size() : size_t(0));
    if (infos)
        for (const auto& info : *infos)
            std::printf("    0x%016" PRIx64 "  %s\n", info->loadAddress(), info->imageUUID()->string().c_str());
    task.iterateThreads([&](const OVStackshotThread& thread) { printThreadText(thread); });
}

void printText(const std::string& path, const OVStackshot& stackshot) {
    // The path is escaped like a process name, since a file name can hold control bytes too.
    std::printf("Stackshot %s (%" PRIu64 " bytes)\n", printable(path).c_str(), stackshot.length());
    // An empty result means there is no formatted time to show; the raw number of seconds is
    // printed in its place.
    std::string when = _CopyStringForTime(stackshot.wallTimestamp());
    line(0, "Wall time", when.empty() ? OVStringWithFormat("%.6f", stackshot.wallTimestamp()) : when);
    if (const OVMicrostackshotData* header = stackshot.microstackshotData().get()) {
        std::printf("Microstackshot\n");
        line(2, "CPU", OVStringWithFormat("%u", header->cpuNumber()));
        line(2, "Timestamp", OVStringWithFormat("%" PRIu64 " us (Unix)", header->timestampInUsUnix()));
        line(2, "Snapshot flags",
             OVStringWithFormat("0x%02x", header->microSnapshotFlags()) +
                 flagNames(header->microSnapshotFlags(),
                           {{0x01, "interrupt"}, {0x02, "timer arming"}, {0x04, "user mode"}}));
        line(2, "System stats flags",
             OVStringWithFormat("0x%04x", header->systemStatsFlags()) +
                 flagNames(header->systemStatsFlags(), {{0x01, "valid"}, {0x02, "user idle"}, {0x04, "on battery"}}));
        line(2, "Powerstats flags", OVStringWithFormat("0x%02x", header->powerstatsFlags()));
    }
    // Counted only to tell an empty walk from a real one, so a buffer without tasks gets an
    // explicit line instead of output that just stops.
    int tasks = 0;
    stackshot.iterateTasks([&](const OVStackshotTask& task) {
        ++tasks;
        printTaskText(task);
    });
    if (tasks == 0) std::printf("\nNo task records.\n");
}

int showStackshot(const std::string& path, bool json) {
    auto file = OVReadStackshotFile(path);
    // The reader has already printed the reason, so only the exit status is left to set.
    if (!file) return 1;
    // A microstackshot carries its own wall time: wall time 0 lets the header
    // decide. Otherwise the file's modification time stands in for the time
    // the buffer was taken. The Mach time of a recorded buffer is unknown.
    bool hasHeader = OVMicrostackshotData::bufferHasHeader(file->bytes.data(), file->bytes.size());
    // The bytes are moved out here, so the header test above has to come first; afterwards
    // `file->bytes` no longer holds the buffer.
    auto stackshot = OVStackshot::initWithTraceData(std::move(file->bytes), 0.0, hasHeader ? 0.0 : file->modificationTime);
    if (json)
        printJson(*stackshot);
    else
        printText(path, *stackshot);
    return 0;
}

}  // namespace

void registerStackshotCommands(CLI::App& app, OVCommandContext& ctx) {
    auto* stackshot = app.add_subcommand("stackshot", "Take or inspect raw stackshot buffers");
    // Zero or one subcommand lets both forms parse: `stackshot TARGET` takes a new stackshot,
    // `stackshot show FILE` prints a saved one.
    stackshot->require_subcommand(0, 1);
    // The parser keeps references to the option variables and fills them after this function has
    // returned, so they are static; plain locals would be gone by then. TARGET is not marked as
    // required, because `show` and `--all` are used without it.
    static std::string target;
    static std::string output;
    static bool all = false;
    stackshot->add_option("TARGET", target, "Process id or name to take a stackshot of");
    stackshot->add_option("-o,--output", output, "Write the buffer to FILE (default: standard output)");
    stackshot->add_flag("--all", all, "Take a stackshot of every process");
    static std::string locatorDatabase;
    stackshot->add_option("--locator-database", locatorDatabase,
                          "Binary locator database that records where the binaries are (default: the system one)");
    // This callback runs for `stackshot show` as well. Without the early return, the command would
    // go on to take a stackshot with an empty target and overwrite the exit status that `show` had
    // set. `ctx` is captured by reference and must outlive parsing.
    stackshot->callback([&ctx, stackshot] {
        if (!stackshot->get_subcommands().empty()) return;  // `show` ran instead
        ctx.exitStatus = OVTakeStackshotCommand(target, all, output, locatorDatabase);
    });
    auto* show = stackshot->add_subcommand("show", "Print what a raw stackshot buffer holds");
    static std::string file;
    static bool json = false;
    show->add_option("FILE", file, "Raw stackshot buffer")->required();
    show->add_flag("--json", json, "One JSON document for tools");
    // Captures only `ctx`: `file` and `json` are static, so the lambda reads their values when it
    // runs, after parsing has filled them.
    show->callback([&ctx] { ctx.exitStatus = showStackshot(file, json); });
}
