/*
 * Runs the tool as a child process with its output going to two temporary files, and reads them
 * back after the child has ended. Because these are files and not pipes, a child that prints a lot
 * cannot block on a full pipe while the parent waits. If a temporary file or the spawn fails, the
 * exit status stays at -1.
 */
#include "support/OVToolRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/OVTestSupport.h"

extern char** environ;

namespace {

std::string makeTempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/orvane-tool-XXXXXX";
    // mkstemp overwrites the six X characters in place, so pattern holds the real path afterwards.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return {};
    ::close(fd);
    return pattern;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

OVToolResult OVRunTool(const std::vector<std::string>& arguments) {
    OVToolResult result;
    std::string tool = OVToolPath();
    std::string outPath = makeTempFile(), errPath = makeTempFile();
    if (outPath.empty() || errPath.empty()) return result;

    std::vector<char*> argv;
    argv.push_back(tool.data());
    // argv needs writable pointers, so the arguments are copied; args must stay alive and
    // unresized until the spawn.
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    }
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return result;
}
