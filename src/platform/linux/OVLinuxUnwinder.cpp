#include "platform/linux/OVLinuxUnwinder.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/linux/OVLinuxFd.h"

namespace {

constexpr size_t kMaxCachedUnwinders = 32;
constexpr uint64_t kMaxFramePointerStep = 8u << 20;

std::mutex gCacheMutex;
std::map<pid_t, std::shared_ptr<OVLinuxUnwinder>>& cache() {
    static auto* c = new std::map<pid_t, std::shared_ptr<OVLinuxUnwinder>>();  // never destroyed
    return *c;
}
std::atomic<uint64_t> gUseCounter{0};
// The process whose modules libdwfl may be looking up on this thread; set
// while an unwinder reports modules or unwinds (under its mutex).
thread_local pid_t tFindElfPid = 0;

struct FindElfScope {
    explicit FindElfScope(pid_t pid) : saved(tFindElfPid) { tFindElfPid = pid; }
    ~FindElfScope() { tFindElfPid = saved; }
    pid_t saved;
};

// Module files are opened through the process's root directory so that
// processes in another mount namespace find their own files; the plain path
// is the fallback. Everything that is not a path (the vdso) goes to the
// standard live-process lookup, which reads it from the process's memory.
int findElf(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** fileName, Elf** elfp) {
    if (name && name[0] == '/') {
        pid_t pid = tFindElfPid;
        if (pid > 0) {
            char path[4200];
            snprintf(path, sizeof path, "/proc/%d/root%s", pid, name);
            int fd = OVLinuxOpen(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    *fileName = strdup(path);
                    return fd;
                }
                close(fd);
            }
        }
    }
    return dwfl_linux_proc_find_elf(mod, userdata, name, base, fileName, elfp);
}

// Separate debug files only from the local build-id tree: never a network
// lookup, whatever the environment says.
int findDebuginfo(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                  char** debuginfoFileName) {
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int len = dwfl_module_build_id(mod, &bits, &vaddr);
    if (len <= 1 || !bits) return -1;
    char path[256];
    int n = snprintf(path, sizeof path, "/usr/lib/debug/.build-id/%02x/", bits[0]);
    for (int i = 1; i < len && n + 3 < static_cast<int>(sizeof path) - 8; ++i)
        n += snprintf(path + n, sizeof path - static_cast<size_t>(n), "%02x", bits[i]);
    snprintf(path + n, sizeof path - static_cast<size_t>(n), ".debug");
    int fd = OVLinuxOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    *debuginfoFileName = strdup(path);
    return fd;
}

const Dwfl_Callbacks kCallbacks = {
    findElf,
    findDebuginfo,
    dwfl_offline_section_address,
    nullptr,
};

}  // namespace

// The libdwfl thread callbacks, with access to the unwinder's state.
struct OVLinuxUnwinderAccess {
    static pid_t nextThread(Dwfl*, void* arg, void** threadArg) {
        // Only dwfl_getthread_frames is used, which goes through getThread;
        // a full thread walk sees the one thread being unwound.
        auto* self = static_cast<OVLinuxUnwinder*>(arg);
        if (!self->current_ || *threadArg == self->current_) return 0;
        *threadArg = const_cast<OVLinuxThreadCapture*>(self->current_);
        return self->current_->tid;
    }

    static bool getThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
        auto* self = static_cast<OVLinuxUnwinder*>(arg);
        if (!self->current_ || self->current_->tid != tid) return false;
        *threadArg = const_cast<OVLinuxThreadCapture*>(self->current_);
        return true;
    }

    // Reads one word: from the captured stack when it lies there (the state
    // at the moment of the stop), else from the live process.
    static bool memoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
        auto* self = static_cast<OVLinuxUnwinder*>(arg);
        const OVLinuxThreadCapture* c = self->current_;
        size_t width = self->is64Bit_ ? 8 : 4;
        if (c && addr >= c->stackStart && addr - c->stackStart + width <= c->stack.size()) {
            uint64_t v = 0;
            memcpy(&v, c->stack.data() + (addr - c->stackStart), width);
            *result = v;
            return true;
        }
        uint64_t v = 0;
        if (OVLinuxReadProcessMemory(self->pid_, addr, &v, width) != width) return false;
        *result = v;
        return true;
    }

    static bool setInitialRegisters(Dwfl_Thread* thread, void* threadArg) {
        const auto* c = static_cast<const OVLinuxThreadCapture*>(threadArg);
        if (!c || !c->haveRegisters) return false;
#if defined(__x86_64__)
        const user_regs_struct& r = c->regs;
        // DWARF register numbers of x86-64.
        Dwarf_Word regs[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                               r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
        if (!dwfl_thread_state_registers(thread, 0, 17, regs)) return false;
        dwfl_thread_state_register_pc(thread, r.rip);
        return true;
#elif defined(__aarch64__)
        const user_regs_struct& r = c->regs;
        Dwarf_Word regs[32];
        for (int i = 0; i < 31; ++i) regs[i] = r.regs[i];
        regs[31] = r.sp;
        if (!dwfl_thread_state_registers(thread, 0, 32, regs)) return false;
        dwfl_thread_state_register_pc(thread, r.pc);
        return true;
#else
        (void)thread;
        return false;
#endif
    }

    static const Dwfl_Thread_Callbacks kThreadCallbacks;
};

const Dwfl_Thread_Callbacks OVLinuxUnwinderAccess::kThreadCallbacks = {
    OVLinuxUnwinderAccess::nextThread,
    OVLinuxUnwinderAccess::getThread,
    OVLinuxUnwinderAccess::memoryRead,
    OVLinuxUnwinderAccess::setInitialRegisters,
    nullptr,
    nullptr,
};

OVLinuxUnwinder::OVLinuxUnwinder(pid_t pid, uint64_t startTime, uint64_t exeDev, uint64_t exeIno, bool is64Bit)
    : pid_(pid), startTime_(startTime), exeDev_(exeDev), exeIno_(exeIno), is64Bit_(is64Bit) {}

OVLinuxUnwinder::~OVLinuxUnwinder() {
    if (dwfl_) dwfl_end(dwfl_);
}

std::shared_ptr<OVLinuxUnwinder> OVLinuxUnwinder::forProcess(pid_t pid, uint64_t startTime) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    struct stat st {};
    if (stat(path, &st) != 0) return nullptr;
    uint64_t use = ++gUseCounter;
    {
        std::lock_guard lock(gCacheMutex);
        auto& c = cache();
        auto it = c.find(pid);
        // Same pid, start time and executable: the same process image. A
        // different start time is a reused pid; a different executable an exec.
        if (it != c.end() && it->second->startTime_ == startTime && it->second->exeDev_ == st.st_dev &&
            it->second->exeIno_ == st.st_ino) {
            it->second->lastUse_ = use;
            return it->second;
        }
    }
    auto id = OVLinuxExecutableIdentity(pid);
    if (!id) return nullptr;
    std::shared_ptr<OVLinuxUnwinder> fresh(new OVLinuxUnwinder(pid, startTime, st.st_dev, st.st_ino, id->is64Bit));
    fresh->lastUse_ = use;
    std::lock_guard lock(gCacheMutex);
    auto& c = cache();
    c[pid] = fresh;
    while (c.size() > kMaxCachedUnwinders) {
        auto oldest = std::min_element(c.begin(), c.end(),
                                       [](const auto& a, const auto& b) { return a.second->lastUse_ < b.second->lastUse_; });
        c.erase(oldest);
    }
    return fresh;
}

void OVLinuxUnwinder::clearCache() {
    std::lock_guard lock(gCacheMutex);
    cache().clear();
}

bool OVLinuxUnwinder::ensureDwfl() {
    if (dwfl_) return true;
    dwfl_ = dwfl_begin(&kCallbacks);
    return dwfl_ != nullptr;
}

void OVLinuxUnwinder::refresh(const std::string& mapsText, const std::vector<OVLinuxMapsEntry>& maps) {
    if (mapsText == mapsText_ && dwfl_) return;
    mapsText_ = mapsText;
    // Only file-backed mappings (and the vdso) matter for modules and images;
    // new thread stacks and heap arenas do not cost a re-report.
    std::string signature;
    for (const OVLinuxMapsEntry& m : maps) {
        if (m.inode == 0 && m.path != "[vdso]") continue;
        char line[96];
        snprintf(line, sizeof line, "%llx-%llx %llx %u:%u %llu ", static_cast<unsigned long long>(m.start),
                 static_cast<unsigned long long>(m.end), static_cast<unsigned long long>(m.offset), m.devMajor,
                 m.devMinor, static_cast<unsigned long long>(m.inode));
        signature += line;
        signature += m.path;
        signature += '\n';
    }
    executableRanges_.clear();
    for (const OVLinuxMapsEntry& m : maps)
        if (m.executable) executableRanges_.emplace_back(m.start, m.end);
    std::sort(executableRanges_.begin(), executableRanges_.end());
    if (signature == fileMapsSignature_ && dwfl_) return;
    fileMapsSignature_ = std::move(signature);
    images_ = OVLinuxCollectImages(pid_, maps);
    if (!ensureDwfl()) return;
    FindElfScope scope(pid_);
    // Modules that are reported again unchanged keep their loaded ELF and CFI.
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, pid_);
    dwfl_report_end(dwfl_, nullptr, nullptr);
    ++moduleReports_;
    if (!attached_) attached_ = dwfl_attach_state(dwfl_, nullptr, pid_, &OVLinuxUnwinderAccess::kThreadCallbacks, this);
}

namespace {
#if defined(__x86_64__)
constexpr unsigned kDwarfFramePointer = 6, kDwarfStackPointer = 7;
#elif defined(__aarch64__)
constexpr unsigned kDwarfFramePointer = 29, kDwarfStackPointer = 31;
#else
constexpr unsigned kDwarfFramePointer = 0, kDwarfStackPointer = 0;
#endif

struct FrameSink {
    std::vector<uint64_t>* frames;
    size_t limit;
    // Frame and stack pointer of the last frame found, to go on along the
    // frame-pointer chain where call-frame information ends.
    Dwarf_Word lastFp = 0;
    Dwarf_Word lastSp = 0;
    bool haveLast = false;
};

int collectFrame(Dwfl_Frame* state, void* arg) {
    auto* sink = static_cast<FrameSink*>(arg);
    Dwarf_Addr pc = 0;
    bool isActivation = false;
    if (!dwfl_frame_pc(state, &pc, &isActivation) || pc == 0) return DWARF_CB_ABORT;
    sink->frames->push_back(pc);
    sink->haveLast = dwfl_frame_reg(state, kDwarfFramePointer, &sink->lastFp) == 0 &&
                     dwfl_frame_reg(state, kDwarfStackPointer, &sink->lastSp) == 0;
    return sink->frames->size() >= sink->limit ? DWARF_CB_ABORT : DWARF_CB_OK;
}
}  // namespace

void OVLinuxUnwinder::unwind(const OVLinuxThreadCapture& capture, std::vector<uint64_t>& frames, size_t maxFrames) {
    if (!capture.haveRegisters || maxFrames == 0) return;
    size_t start = frames.size();
    bool cfiFailed = true;
    FrameSink sink{&frames, start + maxFrames};
    if (attached_) {
        FindElfScope scope(pid_);
        current_ = &capture;
        // 0 when the walk reached the outermost frame; -1 when it stopped
        // early (no call-frame information, unreadable memory).
        cfiFailed = dwfl_getthread_frames(dwfl_, capture.tid, collectFrame, &sink) != 0;
        current_ = nullptr;
    }
    size_t found = frames.size() - start;
    if (found <= 2) {
        // Little or nothing from call-frame information: the frame-pointer
        // chain from the registers, when it gets further.
        std::vector<uint64_t> chain;
#if defined(__x86_64__)
        uint64_t pc = capture.regs.rip, fp = capture.regs.rbp, sp = capture.regs.rsp;
#elif defined(__aarch64__)
        uint64_t pc = capture.regs.pc, fp = capture.regs.regs[29], sp = capture.regs.sp;
#else
        uint64_t pc = 0, fp = 0, sp = 0;
#endif
        if (pc) {
            chain.push_back(pc);
            walkFramePointers(capture, fp, sp, chain, maxFrames);
        }
        if (chain.size() > found) {
            frames.resize(start);
            frames.insert(frames.end(), chain.begin(), chain.end());
        }
    } else if (cfiFailed && sink.haveLast && frames.size() - start < maxFrames) {
        // Call-frame information ended inside the stack (code built without
        // it): go on along the frame-pointer chain of the last frame.
        walkFramePointers(capture, sink.lastFp, sink.lastSp, frames, start + maxFrames);
    }
}

void OVLinuxUnwinder::walkFramePointers(const OVLinuxThreadCapture& capture, uint64_t fp, uint64_t sp,
                                        std::vector<uint64_t>& frames, size_t maxFrames) {
    if (!is64Bit_) return;
    current_ = &capture;
    // Each frame record is {saved frame pointer, return address}; records
    // lie ever higher on the stack, and every return address must point
    // into executable code, which stops the walk at the first value that is
    // not a frame pointer.
    uint64_t prev = sp;
    while (frames.size() < maxFrames && fp >= prev && fp - prev < kMaxFramePointerStep && (fp & 7) == 0) {
        Dwarf_Word next = 0, ret = 0;
        if (!OVLinuxUnwinderAccess::memoryRead(nullptr, fp, &next, this) ||
            !OVLinuxUnwinderAccess::memoryRead(nullptr, fp + 8, &ret, this) || !isExecutable(ret))
            break;
        frames.push_back(ret);
        if (next <= fp) break;
        prev = fp + 16;
        fp = next;
    }
    current_ = nullptr;
}

bool OVLinuxUnwinder::isExecutable(uint64_t address) const {
    auto it = std::upper_bound(executableRanges_.begin(), executableRanges_.end(), address,
                               [](uint64_t a, const std::pair<uint64_t, uint64_t>& r) { return a < r.first; });
    if (it == executableRanges_.begin()) return false;
    --it;
    return address < it->second;
}
