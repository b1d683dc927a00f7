/*
 * Checks process and host queries against what the test can learn by itself through getppid,
 * getuid and realpath. The tests share one service object, and a spawned child's argument area is
 * split into strings before it is compared.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/OVLinuxKernelServices.h"

extern char** environ;

namespace {

OVLinuxKernelServices& k() { return OVLinuxKernelServices::shared(); }

// Each string runs to its NUL, so the area must end in one or the read goes past n. With "a\0bc\0"
// and n = 5, i goes 0, 2, 5 and two strings come out.
std::vector<std::string> splitArea(const char* buf, size_t n) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < n) {
        std::string s(buf + i);
        i += s.size() + 1;
        out.push_back(s);
    }
    return out;
}

TEST(OVLinuxProcessInfo, ProcessRecordOfSelf) {
    int32_t ppid = 0;
    uint32_t uid = 0;
    ASSERT_TRUE(k().processRecord(getpid(), ppid, uid));
    EXPECT_EQ(ppid, getppid());
    EXPECT_EQ(uid, getuid());
    EXPECT_FALSE(k().processRecord(0, ppid, uid));
    EXPECT_FALSE(k().processRecord(-5, ppid, uid));
}

TEST(OVLinuxProcessInfo, ArgumentAreaStartsWithExecutableThenArguments) {
    pid_t child = 0;
    // argv[0] differs from the spawned path, so parts[0] tells the executable from argv[0].
    const char* argv[] = {"not-the-path", "30", "1s", nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Give the child a moment to exec.
    std::vector<std::string> parts;
    for (int i = 0; i < 200; ++i) {
        char buf[4096];
        size_t filled = 0;
        if (k().argumentArea(child, buf, sizeof buf, &filled)) {
            parts = splitArea(buf, filled);
            if (parts.size() == 3) break;
        }
        usleep(5000);
    }
    // Reaped before the assertions, because a failing ASSERT returns at once and would leave the
    // child running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(parts.size(), 3u);
    char real[4096];
    ASSERT_NE(realpath("/bin/sleep", real), nullptr);
    EXPECT_EQ(parts[0], real);
    EXPECT_EQ(parts[1], "30");
    EXPECT_EQ(parts[2], "1s");
}

TEST(OVLinuxProcessInfo, ArgumentAreaIsTerminatedWhenCut) {
    char buf[8];
    // With this fill, a NUL in the last byte must come from the call.
    std::fill(std::begin(buf), std::end(buf), 'x');
    size_t filled = 0;
    ASSERT_TRUE(k().argumentArea(getpid(), buf, sizeof buf, &filled));
    EXPECT_EQ(filled, sizeof buf);
    EXPECT_EQ(buf[sizeof buf - 1], '\0');
    EXPECT_FALSE(k().argumentArea(999999999, buf, sizeof buf, &filled));
    // filled was 8 after the first call, so the failing call must reset it.
    EXPECT_EQ(filled, 0u);
}

TEST(OVLinuxProcessInfo, HostFacts) {
    auto kv = k().kernelVersion();
    ASSERT_TRUE(kv.has_value());
    // Searching from position 0 matches only a prefix.
    EXPECT_EQ(kv->rfind("Linux ", 0), 0u);
    EXPECT_GE(k().activeCPUCount(), 1u);
    if (auto model = k().hardwareModel()) {
        EXPECT_LE(model->size(), 31u);
    }
    std::string product, build;
    if (access("/etc/os-release", R_OK) == 0) {
        ASSERT_TRUE(k().osVersions(product, build));
        EXPECT_FALSE(product.empty());
    }
}

}  // namespace
