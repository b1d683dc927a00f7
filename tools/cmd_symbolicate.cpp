// `orvane symbolicate (--pid PID | --file PATH | --kernel) [--json] ADDRESS...`:
// resolves each hexadecimal address through the symbol data store and prints
// one line per address (owner, UUID, symbol + offset, file:line:column), or
// one JSON document with one object per address.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "OVCommands.h"
#include "platform/OVSymbolicationService.h"
#include "symbols/OVBinaryLocator.h"
#include "symbols/OVSymbolDataStore.h"
#include "symbols/OVSymbolHandle.h"

namespace {

using Json = nlohmann::ordered_json;

// "0x" optional, 1 to 16 hex digits, nothing else.
std::optional<uint64_t> parseHexAddress(const std::string& text) {
    // The prefix is skipped only when something follows it. A bare "0x" is therefore read from
    // index 0 and rejected at the 'x', which is no hex digit.
    size_t i = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
    // Rejects empty text, and the limit of 16 digits keeps the shifts below from pushing bits out
    // of the 64-bit value.
    if (i >= text.size() || text.size() - i > 16) return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then (1 << 4) | 15 = 31.
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

// Accepts plain decimal digits only, so a sign or a space fails. Ten characters at most keep the
// sum far inside int64_t, and the range check then does the narrowing safely: "2147483648" is
// refused. Zero is refused too, so --pid cannot reach the pid 0 that the --kernel branch uses.
std::optional<int32_t> parsePid(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v <= 0 || v > 0x7FFFFFFF) return std::nullopt;
    return static_cast<int32_t>(v);
}

// The pointer borrows the string inside `s`. Use it within the same full expression, as the printf
// calls here do, because a temporary argument is gone after that.
const char* orUnknown(const std::optional<std::string>& s) { return s ? s->c_str() : "???"; }

Json orNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Text mode prints its line at once and leaves `out` alone, while JSON mode only appends an object
// that runSymbolicate prints at the end.
void printHandle(uint64_t address, const OVSymbolHandle& h, bool json, Json& out) {
    const OVUUID* uuid = h.symbolOwnerUUID();
    std::optional<std::string> file = h.sourceFileNameForAddress(address);
    const bool hasSource = h.hasSourceInformationForAddress(address);
    if (json) {
        Json o;
        o["address"] = address;
        // Unknown values become null instead of being left out, so every object has the same keys
        // in the same order.
        o["owner"] = h.hasSymbolOwner() ? orNull(h.symbolOwnerName()) : Json(nullptr);
        o["ownerPath"] = h.hasSymbolOwner() ? orNull(h.symbolOwnerPath()) : Json(nullptr);
        o["uuid"] = uuid ? Json(uuid->string()) : Json(nullptr);
        o["ownerStart"] = h.hasSymbolOwner() ? Json(h.symbolOwnerStartAddressInTask()) : Json(nullptr);
        o["symbol"] = h.hasSymbol() ? orNull(h.symbolName()) : Json(nullptr);
        o["symbolStart"] = h.hasSymbol() ? Json(h.symbolStartAddressInTask()) : Json(nullptr);
        o["symbolLength"] = h.hasSymbol() ? Json(h.symbolLength()) : Json(nullptr);
        o["file"] = hasSource ? orNull(file) : Json(nullptr);
        o["line"] = hasSource ? Json(h.sourceLineNumberForAddress(address)) : Json(nullptr);
        o["column"] = hasSource ? Json(h.sourceColumnNumberForAddress(address)) : Json(nullptr);
        out.push_back(std::move(o));
        return;
    }
    std::printf("0x%" PRIx64, address);
    if (!h.hasSymbolOwner()) {
        std::printf(" ???\n");
        return;
    }
    std::printf(" %s <%s>", orUnknown(h.symbolOwnerName()), uuid ? uuid->string().c_str() : "???");
    // The offset is printed in decimal: address 0x1010 in a symbol that starts at 0x1000 gives "+
    // 16". Without a symbol, the offset counts from the owner's start address instead.
    if (h.hasSymbol())
        std::printf(" %s + %" PRIu64, orUnknown(h.symbolName()), address - h.symbolStartAddressInTask());
    else
        std::printf(" ??? (%s + %" PRIu64 ")", orUnknown(h.symbolOwnerName()),
                    address - h.symbolOwnerStartAddressInTask());
    if (hasSource)
        std::printf(" (%s:%u:%u)", orUnknown(file), h.sourceLineNumberForAddress(address),
                    h.sourceColumnNumberForAddress(address));
    std::printf("\n");
}

// The pid and the addresses stay text here; runSymbolicate parses them and prints its own message
// for bad input.
struct SymbolicateOptions {
    std::string pid;
    std::string file;
    bool kernel = false;
    bool json = false;
    std::string locatorDatabase;
    std::vector<std::string> addresses;
};

int runSymbolicate(const SymbolicateOptions& opt) {
    // Each bool counts as 0 or 1, so --pid 12 with --kernel gives 2 and is refused. An empty --pid
    // or --file value counts as not given.
    const int targets = !opt.pid.empty() + !opt.file.empty() + opt.kernel;
    if (targets != 1) {
        std::fprintf(stderr, "orvane: symbolicate needs exactly one of --pid, --file or --kernel\n");
        return 1;
    }
    if (opt.addresses.empty()) {
        std::fprintf(stderr, "orvane: symbolicate needs at least one ADDRESS\n");
        return 1;
    }
    // All addresses are parsed before the first lookup, so one bad address ends the command with
    // no partial output.
    std::vector<uint64_t> addresses;
    for (const std::string& a : opt.addresses) {
        std::optional<uint64_t> v = parseHexAddress(a);
        if (!v) {
            std::fprintf(stderr, "orvane: not a hexadecimal address: %s\n", a.c_str());
            return 1;
        }
        addresses.push_back(*v);
    }
    if (!opt.locatorDatabase.empty()) OVBinaryLocator::setDatabaseLocation(opt.locatorDatabase);

    auto store = std::make_shared<OVSymbolDataStore>();
    // The lambdas assigned below capture this function's locals by reference, so `resolve` must
    // not outlive the call.
    std::function<std::shared_ptr<OVSymbolHandle>(uint64_t)> resolve;
    OVSymbolicatorRef symbolicator;
    int32_t pid = -1;
    if (!opt.pid.empty()) {
        std::optional<int32_t> p = parsePid(opt.pid);
        if (!p) {
            std::fprintf(stderr, "orvane: invalid process id: %s\n", opt.pid.c_str());
            return 1;
        }
        pid = *p;
        // Signal 0 delivers nothing and only tests for existence. EPERM also means that the
        // process exists, so ESRCH alone stops here.
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            std::fprintf(stderr, "orvane: no process with id %d\n", pid);
            return 1;
        }
        // Asking for the symbolicator first turns an unreadable process into one error and exit
        // status 1, before any address is printed.
        if (!store->krSymbolicatorForPid(pid)) {
            std::fprintf(stderr, "orvane: cannot read the binaries of process %d\n", pid);
            return 1;
        }
        resolve = [&](uint64_t a) { return store->symbolHandleForAddressInLivingPid(a, pid); };
    } else if (opt.kernel) {
        // Pid 0 selects the kernel, both in this check and in the lookups.
        if (!store->krSymbolicatorForPid(0)) {
            std::fprintf(stderr, "orvane: cannot read the kernel's symbols\n");
            return 1;
        }
        resolve = [&](uint64_t a) { return store->symbolHandleForAddressInLivingPid(a, 0); };
    } else {
        struct stat st;
        if (stat(opt.file.c_str(), &st) != 0) {
            std::fprintf(stderr, "orvane: cannot open %s: %s\n", opt.file.c_str(), std::strerror(errno));
            return 1;
        }
        // The absolute path, so that the binary locator may record it.
        char* resolved = realpath(opt.file.c_str(), nullptr);
        // If realpath fails, the path is used as given. The text is copied before the buffer is
        // freed, and free accepts null.
        std::string path = resolved ? resolved : opt.file;
        free(resolved);
        // The callback may run more than once for a path; the first symbolicator is kept and later
        // ones are ignored.
        OVSymbolication().createSymbolicatorsForPath(path, [&](const OVSymbolicatorRef& s) {
            if (!symbolicator) symbolicator = s;
        });
        if (!symbolicator) {
            std::fprintf(stderr, "orvane: not an ELF file: %s\n", opt.file.c_str());
            return 1;
        }
        resolve = [&](uint64_t a) { return store->symbolHandleForAddress(a, symbolicator); };
    }

    Json out = Json::array();
    for (uint64_t a : addresses) printHandle(a, *resolve(a), opt.json, out);
    // With --json the whole array is printed once, indented by two spaces, even for a single
    // address.
    if (opt.json) std::printf("%s\n", out.dump(2).c_str());
    // A failed flush, for example on a full disk, makes the exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

void registerSymbolicateCommand(CLI::App& app, OVCommandContext& ctx) {
    // CLI11 keeps references to these fields and fills them during parsing, after this function
    // has returned, so the object must be static.
    static SymbolicateOptions opt;
    auto* cmd = app.add_subcommand("symbolicate", "Resolve addresses to binary, symbol and source line");
    cmd->add_option("--pid", opt.pid, "Addresses of this live process");
    cmd->add_option("--file", opt.file, "Virtual addresses of this ELF file");
    cmd->add_flag("--kernel", opt.kernel, "Addresses of the running kernel");
    cmd->add_flag("--json", opt.json, "One JSON document for tools");
    cmd->add_option("--locator-database", opt.locatorDatabase,
                    "Binary locator database to read and update (default: the system one)");
    cmd->add_option("ADDRESS", opt.addresses, "Hexadecimal addresses");
    // Runs inside app.parse, once the options are filled. `ctx` is held by reference and must live
    // until then; main returns the status stored in it.
    cmd->callback([&ctx] { ctx.exitStatus = runSymbolicate(opt); });
}
