// `orvane report`: the built tool run on stackshot files written with the
// stackshot builder.
#include "OVReportTestSupport.h"

#include "support/OVStackshotBuilder.h"
#include "support/OVTestSupport.h"
#include "support/OVToolRunner.h"
#include "utilities/OVTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using ov_report_test::expectGolden;

namespace {

constexpr uint64_t kKernel = 0xffffffff81003010ULL;

class OVReportCommand : public testing::Test {
protected:
    // The expected dates are fixed text in UTC, so the zone of the machine must not reach the
    // report.
    void SetUp() override { setenv("TZ", "UTC", 1); }
    void TearDown() override
    {
        // Only files made by writeFile are listed, so the temporary directory itself, which one
        // test passes as an input, is left alone.
        for (const auto& path : written_)
            ::unlink(path.c_str());
    }

    // Writes the bytes and gives the file this modification time (Unix
    // seconds).
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes, time_t mtime)
    {
        // The process id keeps test processes that run side by side apart. Within one process, a
        // repeated name overwrites the earlier file.
        std::string path = testing::TempDir() + "orvane-report-" + std::to_string(::getpid()) + "-" + name;
        {
            // The inner block closes the stream before the time is set; data flushed later would
            // replace the modification time with the current one.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // The first entry is the access time and the second the modification time.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        written_.push_back(path);
        return path;
    }

    // A program (pid 100) with one thread in `leaf`, and the kernel task.
    // (The outermost user frame must lie above 4 GiB, or the reader takes
    // it for start-up garbage.)
    static std::vector<uint8_t> stackshot(uint64_t leaf, uint64_t cpu)
    {
        // A thread is added without naming its task, so it belongs to the task added just before
        // it. The order of these calls matters.
        OVStackshotBuilder builder;
        OVStackshotBuilderTask kernel;
        kernel.pid = 0;
        kernel.uniqueId = 1;
        kernel.name = "kernel_task";
        builder.task(kernel);
        OVStackshotBuilderThread idle;
        idle.threadId = 0x10;
        idle.kernelFrames = {kKernel};
        builder.thread(idle);

        OVStackshotBuilderTask task;
        task.pid = 100;
        task.uniqueId = 7;
        task.name = "demo";
        task.taskSize = 64;
        // The image starts at 0x555500000000, so the outer frame lies at offset 0x1010 in it and
        // well above 4 GiB.
        task.images = {{0x555500000000ULL, OVTestUUIDBytes(0xabcdef01)}};
        builder.task(task);
        OVStackshotBuilderThread main;
        main.threadId = 0x501;
        main.userTime = cpu;
        main.userFrames = {0x555500001010ULL, leaf};
        main.kernelFrames = {kKernel};
        builder.thread(main);
        return builder.build();
    }

private:
    std::vector<std::string> written_;
};

} // namespace

TEST_F(OVReportCommand, ReportOfAFileSeries)
{
    // 2023-11-14 22:13:20 UTC
    const std::string first = writeFile("1", stackshot(0x555500001120ULL, 1000), 1700000000);
    // Same leaf and same CPU time as the first file, one second later: a thread that did nothing.
    // The third file changes both.
    const std::string second = writeFile("2", stackshot(0x555500001120ULL, 1000), 1700000001);
    const std::string third = writeFile("3", stackshot(0x555500001230ULL, 2000), 1700000002);
    // The interval is given on the command line, and the target is the pid of the demo task.
    OVToolResult r = OVRunTool({"report", "--interval", "250", "--target", "100", first, second, third});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectGolden("command_report", r.out);
}

TEST_F(OVReportCommand, AMicrostackshotTakesItsWallTimeFromItsHeader)
{
    // The micro header goes first and a complete ordinary stackshot follows as raw bytes. The
    // file's own time is in 2023, so a date in 2020 can come only from the header.
    OVStackshotBuilder builder;
    OVStackshotBuilderMicroHeader header;
    header.seconds = 1600000000;  // 2020-09-13 12:26:40 UTC
    builder.microstackshot(header);
    std::vector<uint8_t> rest = stackshot(0x555500001120ULL, 1000);
    builder.raw(rest);
    const std::string path = writeFile("micro", builder.build(), 1700000000);
    OVToolResult r = OVRunTool({"report", path});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.out.rfind("Date/Time:       2020-09-13 12:26:40 +0000\n", 0), 0u) << r.out;
}

TEST_F(OVReportCommand, UnreadableFilesFailWithOneLineAndNoReport)
{
    const std::string good = writeFile("good", stackshot(0x555500001120ULL, 1000), 1700000000);
    const std::string empty = writeFile("empty", {}, 1700000000);
    const std::string missing = testing::TempDir() + "orvane-report-does-not-exist";
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {missing, "orvane: cannot read stackshot file " + missing + ": No such file or directory\n"},
        {empty, "orvane: cannot read stackshot file " + empty + ": no task records\n"},
        {testing::TempDir(), "orvane: cannot read stackshot file " + testing::TempDir() + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        // The readable file comes first, yet the output must stay empty. Nothing may be printed
        // until the whole series has been read.
        OVToolResult r = OVRunTool({"report", good, c.file});
        EXPECT_EQ(r.exitStatus, 1) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_EQ(r.err, c.message);
    }
    // An interval of zero is refused even with a readable file, and so is a command without files.
    EXPECT_EQ(OVRunTool({"report", "--interval", "0", good}).exitStatus, 1);
    EXPECT_EQ(OVRunTool({"report"}).exitStatus, 1);
}
