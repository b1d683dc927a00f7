// `orvane stackshot show`: run the built tool on files and check what it
// prints.
#include "OVStackshotTestHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/OVTestSupport.h"
#include "support/OVToolRunner.h"

namespace {

using nlohmann::json;

// Comparing whole key sets catches an added key as well as a missing one, which looking up single
// keys would not.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// Each test runs the built tool as a separate process, so input must be a real file. writeFile
// creates one and notes its path, and TearDown removes them all, also after a failed assertion.
class OVStackshotShowCommand : public testing::Test {
protected:
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        // The process id keeps test processes that run at the same time apart. Within one test the
        // names must differ, since a repeated name overwrites the earlier file.
        std::string path = testing::TempDir() + "orvane-show-" + std::to_string(::getpid()) + "-" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The stream is closed when the function returns, so the tool that is started afterwards
        // sees the complete file.
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        written_.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const auto& path : written_) ::unlink(path.c_str());
    }
    static json showJson(const std::string& path) {
        OVToolResult r = OVRunTool({"stackshot", "show", path, "--json"});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // Even a successful run must keep stderr empty, so warnings count as failures here.
        EXPECT_EQ(r.err, "");
        return json::parse(r.out);  // throws (and fails the test) when it is not JSON
    }
    std::vector<std::string> written_;
};

TEST_F(OVStackshotShowCommand, JsonOfTheDemoHasTheDocumentedShape) {
    std::string path = OVTestDataPath("demo.stackshot");
    json doc = showJson(path);
    EXPECT_EQ(keysOf(doc), (std::set<std::string>{"microstackshot", "wallTimestamp", "tasks"}));
    // The key is present but null for an ordinary stackshot, so readers can rely on a fixed set of
    // keys.
    EXPECT_TRUE(doc["microstackshot"].is_null());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Without a microstackshot header the time falls back to the file's modification time.
    // 978307200 is the number of seconds from the Unix epoch to the reference date the tool counts
    // from. The tolerance of one second is there because st_mtime holds whole seconds.
    EXPECT_NEAR(doc["wallTimestamp"].get<double>(), double(st.st_mtime) - 978307200.0, 1.0);

    const json& tasks = doc["tasks"];
    ASSERT_EQ(tasks.size(), 2u);
    // These two sets are the full output contract: a field added to the tool's JSON has to be
    // added here too, or the comparisons below fail.
    const std::set<std::string> taskKeys{"pid", "uniqueId", "name", "taskFlags", "suspendCount", "taskSizeInPages",
                                         "pageFaults", "pageIns", "copyOnWriteFaults", "latencyQos", "sharedCacheUuid",
                                         "sharedCacheOffset", "images", "mainBinary", "donationReceivingPids",
                                         "powerstatsFlags", "isFromMicrostackshot", "threads"};
    const std::set<std::string> threadKeys{"threadId", "state", "basePriority", "scheduledPriority", "schedulerFlags",
                                           "threadFlags", "qos", "ioTier", "userTimeNs", "systemTimeNs", "waitEvent",
                                           "continuation", "dispatchQueueId", "powerstatsFlags", "frames"};
    for (const json& task : tasks) {
        EXPECT_EQ(keysOf(task), taskKeys);
        for (const json& thread : task["threads"]) {
            EXPECT_EQ(keysOf(thread), threadKeys);
            for (const json& frame : thread["frames"])
                EXPECT_EQ(keysOf(frame), (std::set<std::string>{"address", "isKernel", "is64bit"}));
        }
    }
    const json& server = tasks[0];
    EXPECT_EQ(server["pid"], 4242);
    EXPECT_EQ(server["name"], "demo-server");
    EXPECT_EQ(server["uniqueId"], 0x000010920000108Aull);
    EXPECT_TRUE(server["sharedCacheUuid"].is_null());
    EXPECT_EQ(server["donationReceivingPids"], json::array({4300}));
    EXPECT_EQ(server["isFromMicrostackshot"], false);
    ASSERT_EQ(server["images"].size(), 3u);
    EXPECT_EQ(server["images"][0]["loadAddress"], 0x55d4c3a00000ull);
    EXPECT_EQ(server["images"][0]["uuid"], "3F2A9C1E-77B0-4D5E-9A61-0C8E2B4F7D13");
    // The main binary is written out as a whole image object, not as an index into the list.
    EXPECT_EQ(server["mainBinary"], server["images"][0]);
    const json& threads = server["threads"];
    ASSERT_EQ(threads.size(), 3u);
    // A thread without a dispatch queue prints null, not the 0 that dispatchQueueId() returns for
    // it.
    EXPECT_TRUE(threads[0]["dispatchQueueId"].is_null());
    EXPECT_EQ(threads[1]["dispatchQueueId"], 17);
    // Kernel addresses above 2^63 stay unsigned integers.
    EXPECT_TRUE(threads[0]["frames"][9]["address"].is_number_unsigned());
    EXPECT_EQ(threads[0]["frames"][9]["address"].get<uint64_t>(), 0xffffffff81c2e1d9ull);
    EXPECT_EQ(threads[0]["frames"][0], (json{{"address", 0x55d4c3a01a25ull}, {"isKernel", false}, {"is64bit", true}}));
    EXPECT_EQ(threads[2]["frames"].back()["address"].get<uint64_t>(), 0xffffffff811a4c30ull);  // continuation
}

TEST_F(OVStackshotShowCommand, JsonOfAMicrostackshotWithOddFields) {
    // The array starts zeroed, so the eight raw bytes are followed by NULs that end the name.
    std::array<uint8_t, 17> name{};
    const uint8_t raw[] = {'b', 'a', 'd', 0xFF, 0xC3, 0x28, 0x1B, 'x'};  // invalid UTF-8 and ESC
    std::copy(std::begin(raw), std::end(raw), name.begin());
    OVStackshotBuilder b;
    b.microstackshot({.cpuNumber = 2, .seconds = 978307300, .microseconds = 250000, .microSnapshotFlags = 0x05,
                      .systemStatsFlags = 0x0003});
    b.task({.pid = 77, .sharedCacheUUID = OVTestUUIDBytes(0xABCDEF), .sharedCacheOffset = 0x1000, .rawName = name,
            .donationPids = {-1}})
        .thread({.threadId = 9, .qos = -1, .userFrames = {0x100001000}});
    json doc = showJson(writeFile("micro", b.build()));
    // The time is seconds and microseconds joined: 978307300 * 1000000 + 250000 = 978307300250000.
    EXPECT_EQ(doc["microstackshot"], (json{{"cpuNumber", 2}, {"timestampInUsUnix", 978307300250000ull},
                                           {"microSnapshotFlags", 5}, {"systemStatsFlags", 3}, {"powerstatsFlags", 0x14}}));
    // 978307300.25 - 978307200 = 100.25.
    EXPECT_DOUBLE_EQ(doc["wallTimestamp"].get<double>(), 100.25);  // from the header, not the file
    const json& task = doc["tasks"][0];
    // 0xFF can never occur in UTF-8, and 0xC3 needs a continuation byte that 0x28 is not. Each
    // becomes one U+FFFD, while 0x28 survives as "(". ESC is valid UTF-8 and stays in the JSON
    // value, unlike in the text output.
    EXPECT_EQ(task["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD(\x1Bx");  // invalid bytes replaced
    // OVTestUUIDBytes puts its number, most significant byte first, into both 8-byte halves, which
    // is why ABCDEF shows up twice.
    EXPECT_EQ(task["sharedCacheUuid"], "00000000-00AB-CDEF-0000-000000ABCDEF");
    EXPECT_EQ(task["sharedCacheOffset"], 0x1000);
    // No images give an empty array, but the main binary, being a single object, becomes null.
    EXPECT_EQ(task["images"], json::array());
    EXPECT_TRUE(task["mainBinary"].is_null());
    EXPECT_EQ(task["donationReceivingPids"], json::array({-1}));
    EXPECT_EQ(task["isFromMicrostackshot"], true);
    EXPECT_EQ(task["threads"][0]["qos"], -1);
    EXPECT_EQ(task["threads"][0]["powerstatsFlags"], 0x14);
}

TEST_F(OVStackshotShowCommand, UnreadableFileFailsWithOneLine) {
    // A path that does not exist and a directory, which exists but cannot be read as a file, must
    // fail in the same way.
    for (const std::string& path : {std::string("/nonexistent/orvane/none.stackshot"), testing::TempDir()}) {
        for (bool json : {false, true}) {
            std::vector<std::string> args{"stackshot", "show", path};
            if (json) args.push_back("--json");
            OVToolResult r = OVRunTool(args);
            EXPECT_EQ(r.exitStatus, 1) << path;
            EXPECT_EQ(r.out, "");
            ASSERT_FALSE(r.err.empty());
            // The first newline is also the last character, so the message is exactly one complete
            // line.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            // The message names the path, so a user who passes several files in a script can tell
            // which one failed.
            EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        }
    }
}

TEST_F(OVStackshotShowCommand, BufferWithoutTasksPrintsNoTasks) {
    // The bytes start with no known record. That is not an error: the tool reports an empty task
    // list and exits with 0, unlike for an unreadable file.
    std::string path = writeFile("junk", {0xEF, 0xBE, 0xAD, 0xDE, 1, 2, 3});
    json doc = showJson(path);
    EXPECT_EQ(doc["tasks"], json::array());
    OVToolResult text = OVRunTool({"stackshot", "show", path});
    EXPECT_EQ(text.exitStatus, 0);
    EXPECT_NE(text.out.find("No task records."), std::string::npos) << text.out;
}

TEST_F(OVStackshotShowCommand, TextListsTasksThreadsAndFramesOutermostFirst) {
    std::array<uint8_t, 17> name{};
    // ESC ] 0 ; starts the sequence that sets a terminal's window title and BEL ends it, so
    // printing this name raw would change the reader's terminal. It is eight bytes long without
    // the terminating NUL.
    const char* evil = "\x1b]0;pwn\x07";
    std::copy(evil, evil + 8, name.begin());
    OVStackshotBuilder b;
    b.task({.pid = 5, .name = "srv", .images = {{0x400000, OVTestUUIDBytes(1)}}})
        .thread({.threadId = 51, .dispatchQueueSerial = 3, .kernelFrames = {0xffffffff81000010},
                 .userFrames = {0x7f0000001000, 0x400123}});
    b.task({.pid = 6, .rawName = name});
    OVToolResult r = OVRunTool({"stackshot", "show", writeFile("text", b.build())});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string& out = r.out;
    // The positions are compared below, so the order of the output is tested and not just its
    // content. Frame numbers run on from the user frames into the kernel frames: 0, 1, then 2.
    size_t task = out.find("Task 5 \"srv\"");
    size_t thread = out.find("Thread 51");
    size_t outer = out.find("0  user    0x00007f0000001000");
    size_t inner = out.find("1  user    0x0000000000400123");
    size_t kernel = out.find("2  kernel  0xffffffff81000010");
    ASSERT_NE(task, std::string::npos) << out;
    EXPECT_LT(task, thread);
    EXPECT_LT(thread, outer);
    EXPECT_LT(outer, inner);
    EXPECT_LT(inner, kernel);
    // The label, its padding and the line end are matched exactly, so a change in column width has
    // to be made here as well.
    EXPECT_NE(out.find("    Dispatch queue   3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Main binary        0x0000000000400000"), std::string::npos) << out;
    // Only the control bytes are escaped, as a visible backslash, x and two hex digits; the
    // printable characters between them are kept.
    EXPECT_NE(out.find("Task 6 \"\\x1b]0;pwn\\x07\""), std::string::npos) << out;
    // Searches the whole output, so no other line may carry the raw byte either.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "control bytes reach the terminal";
}

}  // namespace
