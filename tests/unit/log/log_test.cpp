// The system-log and stderr log functions.
#include <vantrel/log.h>

#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

using vt::harness::LogEntry;
using vt::harness::SyslogCapture;

namespace {

std::vector<LogEntry> logged_after(const std::function<void()>& action)
{
    auto& cap = SyslogCapture::get();
    cap.clear();
    action();
    cap.sync();
    return cap.entries();
}

// Runs fn with fd 2 redirected to a file and returns what was written there.
std::string stderr_of(const std::function<void()>& fn)
{
    std::string path = vt::harness::make_temp_dir("stderr") + "/err";
    std::fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return vt::harness::read_file(path);
}

TEST(Log, EachFunctionWritesOneEntryAtItsPriorityWithoutTheModuleName)
{
    struct Row {
        void (*fn)(const char*, const char*, ...);
        int priority;
    } rows[] = {{loginfo, LOG_INFO}, {logwarn, LOG_WARNING}, {logerr, LOG_ERR}};
    for (const auto& row : rows) {
        auto entries = logged_after([&] { row.fn("legacyclient", "Memory allocation failed."); });
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, row.priority);
        EXPECT_EQ(entries[0].text, "Memory allocation failed.");
        EXPECT_THAT(entries[0].tag, Not(testing::HasSubstr("legacyclient")));
        // No facility of the library's own: the C library's default for a host that chose none.
        EXPECT_EQ(entries[0].facility, LOG_USER);
    }
}

TEST(Log, FormatArgumentsAndErrnoTextReachTheEntry)
{
    auto entries = logged_after([] {
        logwarn("scalar", "value %d of %s", 42, "root.A");
        errno = ENOENT;
// "%m" is the system log's own conversion; ISO C++ printf checking does not know it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        logerr("clientserver", "Failed to read from file. %m");
#pragma GCC diagnostic pop
    });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "value 42 of root.A");
    EXPECT_EQ(entries[1].text, "Failed to read from file. No such file or directory");
}

TEST(Log, EntriesCarryTheIdentityAndFacilityTheHostChose)
{
    auto& cap = SyslogCapture::get();
    cap.clear();
    // In a child process, so that the openlog settings do not leak into other tests.
    EXPECT_EXIT(
        {
            openlog("hostprog", LOG_PID, LOG_LOCAL3);
            logerr("legacyclient", "host facility");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    ASSERT_TRUE(cap.wait_for("host facility"));
    auto e = cap.with_text("host facility").at(0);
    EXPECT_EQ(e.pri, LOG_LOCAL3 | LOG_ERR);
    EXPECT_THAT(e.tag, testing::MatchesRegex("hostprog\\[[0-9]+\\]"));
}

TEST(LogDeathTest, FataldWritesTwoErrorEntriesAndExitsWithStatusOneRunningExitHandlers)
{
    auto& cap = SyslogCapture::get();
    cap.clear();
    // The death-test child re-runs this body, so the path must not depend on the process.
    std::string marker = vt::harness::sandbox().root + "/fatal-exit-handler-ran";
    static std::string s_marker;
    s_marker = marker;
    EXPECT_EXIT(
        {
            std::atexit([] { vt::harness::write_file(s_marker, "yes"); });
            fatald("legacydatarep", "Out of memory in %s!", "legacy_drep_createData");
        },
        testing::ExitedWithCode(1), "");
    ASSERT_TRUE(cap.wait_for("Last error fatal. Exit."));
    cap.sync();
    auto entries = cap.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Out of memory in legacy_drep_createData!");
    EXPECT_EQ(entries[0].priority, LOG_ERR);
    EXPECT_EQ(entries[1].text, "Last error fatal. Exit.");
    EXPECT_EQ(entries[1].priority, LOG_ERR);
    EXPECT_EQ(vt::harness::read_file(marker), "yes");
}

TEST(Log, DbgWritesModuleColonMessageNewlineToStderrOnly)
{
    std::vector<LogEntry> entries;
    std::string err;
    entries = logged_after([&] { err = stderr_of([] { dbg("legacyclient", "count is %d", 5); }); });
    EXPECT_EQ(err, "legacyclient: count is 5\n");
    EXPECT_TRUE(entries.empty());
}

} // namespace
