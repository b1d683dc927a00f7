/*
 * Runs a helper program over a pair of pipes and gathers independent facts to check stackshots
 * against: ELF function symbols, build-ids, thread states from /proc and a decoder of its own. The
 * fixture hands out an object only after the child has printed "ready"; from then on each command
 * is one line written and one line read, with surplus input kept in pending_ for the next read.
 * The decoder walks the buffer by offset, a task header first, then its images, donation entries
 * and threads, and repeats until the bytes run out.
 */
#include "support/OVLiveFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

std::optional<OVLiveFixture> OVLiveFixture::start(const std::string& path, const std::vector<std::string>& args) {
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
    // by dup2 as descriptors 0 and 1. If it inherited the write end of its own stdin, it would
    // never see end of file there.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers. They point into path and args, which outlive the call.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. With outPipe[1] still open here, readLine could not see
    // end of file after the child dies and would wait for its time-out.
    close(inPipe[0]);
    close(outPipe[1]);
    // The object takes over both descriptors before rc is checked, so the early returns below
    // close them through the destructor. After a failed spawn pid_ is still -1 and kill() does
    // nothing.
    OVLiveFixture f;
    f.in_ = inPipe[1];
    f.out_ = outPipe[0];
    if (rc != 0) return std::nullopt;
    f.pid_ = pid;
    // A child that exits, stays silent for 20 seconds or prints another first line is killed and
    // reaped as f goes out of scope.
    if (f.readLine(20000) != "ready") return std::nullopt;
    return std::optional<OVLiveFixture>(std::move(f));
}

// The source is left with -1 in all three fields, so its destructor neither kills the child nor
// closes descriptors that now belong to the new object.
OVLiveFixture::OVLiveFixture(OVLiveFixture&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
      pending_(std::move(o.pending_)) {}

OVLiveFixture::~OVLiveFixture() {
    kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void OVLiveFixture::kill() {
    // Makes a second call harmless, and keeps 0 and -1 away from ::kill, where they would signal
    // the whole process group or every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    // A signal can interrupt the wait, so it is repeated until the child is reaped. After that the
    // number may be reused by another process, which is why pid_ is cleared.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Serves buffered text before it reads more: with "ab\ncd" pending it returns "ab" and keeps "cd"
// for the next call. The time-out applies to each poll, not to the whole line. An empty result can
// mean a time-out, an error, end of file or a blank line.
std::string OVLiveFixture::readLine(int timeoutMs) {
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        int rc = poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return {};
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return {};
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Commands and answers are matched by order alone, so each command must produce exactly one line.
// A short write counts as failure and gives an empty answer.
std::string OVLiveFixture::command(const std::string& line, int timeoutMs) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return readLine(timeoutMs);
}

std::vector<pid_t> OVLiveFixture::parkedThreads() {
    std::vector<pid_t> tids;
    // Ids are separated by white space, and reading stops at the first word that is not a number.
    // A failed command gives an empty list.
    std::istringstream in(command("tids"));
    pid_t t;
    while (in >> t) tids.push_back(t);
    return tids;
}

// The end of a range is exclusive, and a function of size 0 counts as one byte: at 0x1000 it
// matches 0x1000 but not 0x1001. Where ranges overlap, the first in table order wins. The pointer
// refers into functions and is lost if that vector changes.
const OVElfFunction* OVElfSymbols::functionAt(uint64_t addr) const {
    for (const auto& f : functions)
        if (addr >= f.start && addr < f.start + std::max<uint64_t>(f.size, 1)) return &f;
    return nullptr;
}

std::optional<OVElfSymbols> OVReadElfSymbols(const std::string& path) {
    // libelf requires this call before its other functions are used.
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf) {
        close(fd);
        return std::nullopt;
    }
    OVElfSymbols syms;
    size_t phnum = 0;
    elf_getphdrnum(elf, &phnum);
    bool haveLoad = false;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        // ELF orders PT_LOAD headers by ascending address, so the first one is the lowest. The
        // address is rounded down to a 4096-byte page, for example 0x401234 to 0x401000.
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD && !haveLoad) {
            syms.firstLoadVaddr = ph.p_vaddr & ~uint64_t(0xfff);
            haveLoad = true;
        }
    }
    // The second pass, over the dynamic symbols, runs only if the first found no function, as in a
    // stripped file.
    for (int pass = 0; pass < 2 && syms.functions.empty(); ++pass) {
        Elf_Scn* scn = nullptr;
        while ((scn = elf_nextscn(elf, scn))) {
            GElf_Shdr sh;
            if (!gelf_getshdr(scn, &sh) || sh.sh_type != (pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (!data || sh.sh_entsize == 0) continue;
            size_t count = sh.sh_size / sh.sh_entsize;
            for (size_t i = 0; i < count; ++i) {
                GElf_Sym sym;
                // Symbols with value 0 are mostly functions imported from other libraries, which
                // have no address in this file.
                if (!gelf_getsym(data, static_cast<int>(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
                    sym.st_value == 0)
                    continue;
                // sh_link of a symbol table is the index of its string table. The name is copied
                // into a std::string, because libelf's pointer is no longer valid after elf_end.
                const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
                syms.functions.push_back({name ? name : "", sym.st_value, sym.st_size});
            }
        }
    }
    elf_end(elf);
    close(fd);
    return syms;
}

std::string OVReadelfBuildId(const std::string& path) {
    std::string cmd = "readelf -n '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[1024];
    std::string id;
    while (fgets(line, sizeof line, p)) {
        const char* k = strstr(line, "Build ID: ");
        if (k) {
            // The label is 10 characters long, so the id starts right after it. If several lines
            // match, the last one wins.
            id = k + 10;
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        }
    }
    pclose(p);
    return id;
}

bool OVPtraceAvailable(std::string& why) {
    pid_t child = fork();
    if (child == 0) {
        // The child only has to stay alive until it is killed. _exit avoids running the parent's
        // exit handlers and flushing its copied stdio buffers a second time.
        pause();
        _exit(0);
    }
    if (child < 0) {
        why = "fork failed";
        return false;
    }
    // PTRACE_SEIZE attaches without stopping the child. The error text is built before the next
    // system call can change errno.
    bool ok = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
    if (!ok) why = std::string("PTRACE_SEIZE of a child failed: ") + strerror(errno);
    ::kill(child, SIGKILL);
    int status;
    waitpid(child, &status, __WALL);
    return ok;
}

std::vector<pid_t> OVTracedOrStoppedThreads(pid_t pid) {
    std::vector<pid_t> bad;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return bad;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread may exit after its directory entry was read; the stream then yields no lines
        // and the thread is not reported.
        std::ifstream status(dir + "/" + e->d_name + "/status");
        std::string line;
        bool isBad = false;
        while (std::getline(status, line)) {
            if (line.rfind("TracerPid:", 0) == 0 && std::stoi(line.substr(10)) != 0) isBad = true;
            // The search for 't' starts at index 6, because "State:" itself contains one.
            if (line.rfind("State:", 0) == 0 && (line.find('T') != std::string::npos || line.find('t', 6) != std::string::npos))
                isBad = true;
        }
        if (isBad) bad.push_back(std::stoi(e->d_name));
    }
    closedir(d);
    return bad;
}

namespace {
template <typename T>
bool get(const uint8_t* data, size_t size, size_t off, T& v) {
    // Checking off first keeps size - off from wrapping around. memcpy allows any alignment, which
    // matters since record fields are packed.
    if (off > size || sizeof(T) > size - off) return false;
    memcpy(&v, data + off, sizeof(T));
    return true;
}
std::string cstr(const uint8_t* p, size_t max) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), max);
    return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace

bool OVDecodeStackshot(const uint8_t* data, size_t size, std::vector<OVDecodedTask>& tasks) {
    size_t p = 0;
    while (p < size) {
        uint32_t magic = 0;
        // 293 bytes is the fixed part of a task record. Comparing with size - p avoids a sum that
        // could overflow.
        if (!get(data, size, p, magic) || magic != 0xDECAFBADu || size - p < 293) return false;
        OVDecodedTask t;
        uint32_t imageCount = 0, donations = 0;
        get(data, size, p + 4, t.pid);
        get(data, size, p + 8, t.uniqueId);
        get(data, size, p + 56, imageCount);
        get(data, size, p + 60, t.suspendCount);
        get(data, size, p + 64, t.taskSize);
        get(data, size, p + 68, t.faults);
        get(data, size, p + 72, t.pageIns);
        get(data, size, p + 80, t.flags);
        get(data, size, p + 289, donations);
        t.name = cstr(data + p + 100, 17);
        // An image is an address followed by a 16-byte UUID: 8 + 16 = 24 bytes with flag bit 0
        // set, else 4 + 16 = 20.
        size_t width = (t.flags & 1) ? 24 : 20;
        size_t q = p + 293;
        // Dividing avoids overflow with a huge count. With 50 bytes left and a width of 24, at
        // most 2 images are accepted.
        if (imageCount > (size - q) / width) return false;
        for (uint32_t i = 0; i < imageCount; ++i, q += width) {
            OVDecodedImage im;
            if (width == 24) {
                get(data, size, q, im.loadAddress);
            } else {
                uint32_t a = 0;
                get(data, size, q, a);
                im.loadAddress = a;
            }
            char hex[33];
            for (int b = 0; b < 16; ++b) snprintf(hex + 2 * b, 3, "%02x", data[q + width - 16 + b]);
            im.uuidHex = hex;
            t.images.push_back(im);
        }
        if (donations > (size - q) / 4) return false;
        q += donations * 4;
        for (;;) {
            uint32_t m = 0;
            // Any other value ends the thread list, and the outer loop then expects a new task or
            // the end of the buffer.
            if (!get(data, size, q, m) || m != 0xFEEDFACEu) break;
            if (size - q < 311) return false;
            OVDecodedThread th;
            uint32_t nk = 0, nu = 0;
            get(data, size, q + 4, nk);
            get(data, size, q + 8, nu);
            get(data, size, q + 12, th.waitEvent);
            get(data, size, q + 20, th.continuation);
            get(data, size, q + 28, th.tid);
            get(data, size, q + 36, th.userNs);
            get(data, size, q + 44, th.systemNs);
            get(data, size, q + 52, th.runState);
            get(data, size, q + 56, th.basePriority);
            get(data, size, q + 60, th.scheduledPriority);
            th.flags = data[q + 68];
            th.name = cstr(data + q + 247, 64);
            // The offset is not advanced, so the task is kept, but the outer loop finds a thread
            // magic where a task must start and returns false.
            if (th.tid == 0) break;
            // Bit 0x08 means addresses only; without it each frame is an address and frame pointer
            // pair, twice as wide. Bit 0x02 selects 64-bit kernel frames and bit 0x01 64-bit user
            // frames.
            size_t ke = (th.flags & 0x08) ? ((th.flags & 0x02) ? 8 : 4) : ((th.flags & 0x02) ? 16 : 8);
            size_t ue = (th.flags & 0x08) ? ((th.flags & 0x01) ? 8 : 4) : ((th.flags & 0x01) ? 16 : 8);
            size_t f = q + 311 + ((th.flags & 0x04) ? 8 : 0);
            // The products are computed in 64 bits, and min keeps the subtraction from wrapping
            // when f lies past the end.
            if (uint64_t(nk) * ke + uint64_t(nu) * ue > size - std::min(size, f)) return false;
            auto word = [&](size_t off, size_t entry) -> uint64_t {
                // An 8-byte entry is ambiguous: one 64-bit address, or a 32-bit address with its
                // frame pointer. Bit 0x08 decides, and in the second case only the first 4 bytes
                // are read.
                if (entry == 4 || (entry == 8 && !(th.flags & 0x08))) {
                    uint32_t v = 0;
                    get(data, size, off, v);
                    return v;
                }
                uint64_t v = 0;
                get(data, size, off, v);
                return v;
            };
            for (uint32_t i = 0; i < nk; ++i, f += ke) th.kernelFrames.push_back(word(f, ke));
            for (uint32_t i = 0; i < nu; ++i, f += ue) th.userFrames.push_back(word(f, ue));
            t.threads.push_back(std::move(th));
            q = f;
        }
        tasks.push_back(std::move(t));
        p = q;
    }
    return true;
}
