/*
 * Gets reference answers about ELF files from nm, addr2line, eu-addr2line and readelf, and runs a
 * fixture program that tests can inspect while it lives. The tool wrappers share one path:
 * OVRunTool captures a tool's standard output, and the wrapper parses it line by line. A tool that
 * fails counts as empty output, so callers see empty or unknown results rather than an error and
 * should check for them. The live fixture is driven through two pipes: it must report "ready"
 * before use, and closing its input tells it to end.
 */
#include "OVSymbolicationOracles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace {

// The pointers refer into v's strings, so v must stay alive and unchanged until the spawn call is
// done. The closing null is what marks the end of an argument or environment list.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string baseName(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

// Returns nothing if the pipe or the spawn fails, if the tool is killed by a signal, or if it
// exits with a status other than 0. Standard error isn't captured; it goes wherever the test's own
// goes.
std::optional<std::string> OVRunTool(const std::vector<std::string>& argvIn, const std::vector<std::string>& extraEnv) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy made on descriptor 1
    // doesn't carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argv = argvIn;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> cargv = cStrings(argv), cenv = cStrings(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    ssize_t n;
    // Reads to the end before waiting for the child. The other way round, a tool with more output
    // than the pipe holds would block on writing while the parent blocks in waitpid.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::vector<OVNmSymbol> OVNm(const std::string& path, bool dynamic) {
    std::vector<std::string> argv = {"nm", "-S", "--defined-only"};
    if (dynamic) argv.push_back("-D");
    argv.push_back(path);
    std::vector<OVNmSymbol> out;
    std::istringstream in(OVRunTool(argv).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        std::string t;
        while (f >> t) w.push_back(t);
        OVNmSymbol s;
        // Four words are address, size, type and name. nm omits the size when it has none, which
        // leaves three words, and s.size is then not set here.
        if (w.size() == 4) {
            s.address = std::stoull(w[0], nullptr, 16);
            s.size = std::stoull(w[1], nullptr, 16);
            s.type = w[2][0];
            s.name = w[3];
        } else if (w.size() == 3) {
            s.address = std::stoull(w[0], nullptr, 16);
            s.type = w[1][0];
            s.name = w[2];
        } else {
            continue;
        }
        size_t at = s.name.find('@');  // versioned dynamic names
        if (at != std::string::npos) s.name.resize(at);
        out.push_back(s);
    }
    return out;
}

// Lists sized code symbols whose names start with fixture_, one per address: the first that nm
// prints wins.
std::vector<OVFixtureFunction> OVFixtureFunctions(const std::string& unstrippedPath) {
    std::vector<OVFixtureFunction> out;
    std::set<uint64_t> seen;
    for (const OVNmSymbol& s : OVNm(unstrippedPath)) {
        if (s.name.rfind("fixture_", 0) != 0 || (s.type != 'T' && s.type != 't') || s.size == 0) continue;
        if (!seen.insert(s.address).second) continue;
        // These names are all reported as fixture_alfa, so where they share an address the
        // expected name doesn't depend on which one nm prints first.
        bool aliased = s.name == "fixture_alfa" || s.name == "fixture_beta" || s.name == "fixture_alias_impl" ||
                       s.name == "fixture_alias_longest";
        out.push_back({s.address, s.size, aliased ? "fixture_alfa" : s.name});
    }
    return out;
}

// Asks both tools about the same addresses in one run each and pairs their output line by line:
// file and line come from addr2line, the column from eu-addr2line.
std::vector<OVLine> OVAddr2Line(const std::string& path, const std::vector<uint64_t>& addresses) {
    std::vector<std::string> args1 = {"addr2line", "-e", path};
    std::vector<std::string> args2 = {"eu-addr2line", "-e", path};
    for (uint64_t a : addresses) {
        char hex[32];
        snprintf(hex, sizeof hex, "0x%" PRIx64, a);
        args1.push_back(hex);
        args2.push_back(hex);
    }
    std::istringstream a1(OVRunTool(args1).value_or("")), a2(OVRunTool(args2).value_or(""));
    std::vector<OVLine> out;
    std::string l1, l2;
    for (size_t i = 0; i < addresses.size(); ++i) {
        OVLine r;
        std::getline(a1, l1);
        std::getline(a2, l2);
        // "x.c:12 (discriminator 3)" is cut to "x.c:12".
        size_t d = l1.find(" (discriminator");
        if (d != std::string::npos) l1.resize(d);
        size_t colon = l1.rfind(':');
        r.file = colon == std::string::npos ? "??" : baseName(l1.substr(0, colon));
        if (colon != std::string::npos && l1.substr(colon + 1) != "?") r.line = static_cast<uint32_t>(std::stoul(l1.substr(colon + 1)));
        // eu-addr2line: FILE:LINE:COLUMN when it knows the column.
        size_t c2 = l2.rfind(':'), c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : l2.rfind(':', c2 - 1);
        // In "main.c:12:5" the last colon is at 9 and the one before it at 6, so the column is 5.
        // "main.c:12" has only one colon and gives no column.
        if (c1 != std::string::npos) {
            std::string col = l2.substr(c2 + 1);
            if (!col.empty() && col.find_first_not_of("0123456789") == std::string::npos)
                r.column = static_cast<uint32_t>(std::stoul(col));
        }
        out.push_back(r);
    }
    return out;
}

// Returns the hexadecimal digits after the label, which is 10 characters long, or an empty string
// if readelf fails or finds no build-id.
std::string OVReadelfBuildId(const std::string& path) {
    std::istringstream in(OVRunTool({"readelf", "-n", path}).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("Build ID: ");
        if (p != std::string::npos) return line.substr(p + 10);
    }
    return {};
}

std::vector<OVSection> OVReadelfSections(const std::string& path) {
    std::vector<OVSection> out;
    std::istringstream in(OVRunTool({"readelf", "-SW", path}).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        // Parsing starts after the bracket because an index such as "[ 1]" contains a space and
        // would shift the words.
        size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos) continue;
        std::istringstream f(line.substr(close + 1));
        std::string name, type, addr, off, size, es, flags;
        if (!(f >> name >> type >> addr >> off >> size >> es >> flags)) continue;
        // Keeps only sections that occupy memory at run time. This also drops the table's heading
        // row, whose words would make stoull throw below.
        if (flags.find('A') == std::string::npos) continue;
        out.push_back({name, std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)});
    }
    return out;
}

std::string OVSymbFixture(const std::string& name) { return std::string(ORVANE_SYMB_FIXTURE_DIR) + "/" + name; }

OVLiveFixture::OVLiveFixture(const std::string& path) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> argv = {path, "--wait"};
    std::vector<char*> cargv = cStrings(argv);
    // Thanks to close-on-exec the child doesn't hold the write end of its own input; if it did,
    // closing in_ would never give it end of file.
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    // Stored before the result is checked, so the destructor closes both ends even when the spawn
    // failed.
    in_ = toChild[1];
    out_ = fromChild[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    ready_ = readLine() == "ready";
}

// Allows about a second for a voluntary exit (100 waits of 10 ms), then kills. The last waitpid
// blocks until the child is reaped, so no zombie remains.
OVLiveFixture::~OVLiveFixture() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
        int status;
        // Closing its input ends it; make sure anyway.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

// Reads single bytes so that nothing after the newline is consumed. The 10-second limit applies to
// each byte, and on timeout, end of file or error the part read so far is returned.
std::string OVLiveFixture::readLine() {
    std::string line;
    char c;
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return line;
        ssize_t n = read(out_, &c, 1);
        if (n <= 0 || c == '\n') return line;
        line.push_back(c);
    }
}

// Sends one line and takes one line as the answer. An empty result can mean a failed write, a
// timeout or an empty answer.
std::string OVLiveFixture::command(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    return readLine();
}

// Finds the mapping of the file's offset 0 and returns its start, or 0 if there is none. The path
// must be spelled as the kernel prints it.
uint64_t OVLiveFixture::mappingStart(const std::string& path) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, file;
        f >> range >> perms >> offset >> dev >> inode;
        // Takes the rest of the line, since a path may contain spaces.
        std::getline(f >> std::ws, file);
        // stoull stops at the dash, so "7f0000400000-7f0000401000" yields the start of the range.
        if (file == path && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
    }
    return 0;
}
