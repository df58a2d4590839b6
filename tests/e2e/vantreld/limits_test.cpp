// The real vantreld given hostile files: names deeper or longer than the protocol carries are a
// fault of their line, found quickly and in bounded memory, and a state file or group file that
// is no regular file (a FIFO, a link to /dev/zero) is refused at once while the daemon serves.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testing::HasSubstr;
using vt::harness::SyslogCapture;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStatusFailed = 1;

const char* const kDefs = "[group root.A]\nX string \"kept\"\n";

std::string dotted(size_t components)
{
    std::string n = "a";
    for (size_t i = 1; i < components; ++i)
        n += ".a";
    return n;
}

int status_of(const std::string& payload)
{
    return payload.empty() ? -1 : static_cast<unsigned char>(payload[0]);
}

std::string group_file_request(const std::string& file)
{
    return Frame().u8(8).u16(0).u16(0).u8(0).str16(file).done();
}

// The daemon answers a get of root.A.X with its value.
void expect_serving()
{
    RawClient c;
    std::string p = c.call(get_request("root.A.X"));
    ASSERT_EQ(status_of(p), 0);
    EXPECT_THAT(p, HasSubstr("kept"));
}

struct Outcome {
    int status = -1;
    long max_rss_kib = -1;
    Clock::duration elapsed{};
};

// `vantreld --check path` with its peak resident set from wait4.
Outcome check(const std::string& path)
{
    const std::string bin = vt::harness::binary_path("vantreld");
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(bin.c_str(), bin.c_str(), "--check", "--log-level", "error", path.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    Outcome o;
    int st = 0;
    rusage ru{};
    if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        o.max_rss_kib = ru.ru_maxrss;
    }
    o.elapsed = Clock::now() - t0;
    return o;
}

TEST(VantreldLimits, DeepNamesAreFaultsOfTheirLineQuicklyAndInBoundedMemory)
{
    const std::string dir = vt::harness::make_temp_dir("deep");
    const Outcome small = check(vt::test::device_defs());
    ASSERT_EQ(small.status, 0);
    for (size_t components : {15000u, 200000u}) {
        SCOPED_TRACE(components);
        const std::string path = dir + "/deep" + std::to_string(components) + ".defs";
        vt::harness::write_file(path, "[group root]\n" + dotted(components) + " int \"1\"\n");
        const Outcome o = check(path);
        EXPECT_EQ(o.status, 1); // a fault, not a crash
        EXPECT_LT(o.elapsed, 10s);
        // The line's own few hundred KiB on top of what the example device needs.
        EXPECT_LT(o.max_rss_kib, small.max_rss_kib + 64 * 1024);
    }
}

TEST(VantreldLimits, TextsLongerThanTheProtocolCarriesAreRefusedAtLoad)
{
    const std::string dir = vt::harness::make_temp_dir("long");
    const std::string big(70000, 'x');
    const struct {
        const char* what;
        std::string text;
        const char* message;
    } rows[] = {
        {"name", "[group root.L]\n" + big + " int \"1\"\n", ":2: a name of 70007 bytes"},
        {"option", "[group root.L]\nX int \"1\" info=\"" + big + "\"\n",
         ":2: option info of 70000 bytes"},
        {"value", "[group root.L]\nX string \"" + big + "\"\n",
         ":2: the value of root.L.X is too long"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir + "/" + row.what + ".defs";
        vt::harness::write_file(path, row.text);
        auto r = vt::harness::run({vt::harness::binary_path("vantreld"), "--check", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.output, HasSubstr(path + row.message));
    }
}

// A state file that would block the daemon's start or grow it without end is set aside with a
// clear error, and the daemon serves from its defaults and stops on SIGTERM.
TEST(VantreldLimits, StateFileThatIsNoRegularFileIsRefusedWhileTheDaemonServes)
{
    const std::string defs = vt::harness::make_temp_dir("defs") + "/a.defs";
    vt::harness::write_file(defs, kDefs);
    for (const char* kind : {"fifo", "zero"}) {
        SCOPED_TRACE(kind);
        const std::string state = vt::harness::make_temp_dir("state") + "/state";
        if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
        else
            ASSERT_EQ(symlink("/dev/zero", state.c_str()), 0);
        SyslogCapture::get().clear();
        const auto t0 = Clock::now();
        Daemon d({defs}, state);
        ASSERT_TRUE(d.ready());
        EXPECT_TRUE(SyslogCapture::get().wait_for(
            "State file " + state + " is unreadable (not a regular file); kept as " + state +
                ".corrupt, starting from the defaults",
            LOG_ERR));
        expect_serving();
        EXPECT_LT(Clock::now() - t0, 10s);
        struct stat st;
        EXPECT_EQ(lstat((state + ".corrupt").c_str(), &st), 0);
        EXPECT_EQ(d.stop(), 0);
    }
}

// A group file a root client names is read only when it is a regular file: a FIFO fails at once
// and the daemon goes on serving; a file with a name too deep fails likewise.
TEST(VantreldLimits, GroupFilesThatBlockOrRunTooDeepFailAtOnce)
{
    const std::string dir = vt::harness::make_temp_dir("groups");
    vt::harness::write_file(dir + "/a.defs", kDefs);
    Daemon d({dir + "/a.defs"});
    ASSERT_TRUE(d.ready());
    const std::string fifo = dir + "/fifo.defs";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir + "/zero.defs";
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string deep = dir + "/deep.defs";
    vt::harness::write_file(deep, "[group root.A]\nY int \"1\"\n" + dotted(15000) + " int \"1\"\n");
    for (const std::string& file : {fifo, zero, deep}) {
        SCOPED_TRACE(file);
        const auto t0 = Clock::now();
        RawClient c;
        EXPECT_EQ(status_of(c.call(group_file_request(file))), kStatusFailed);
        EXPECT_LT(Clock::now() - t0, 5s);
        expect_serving();
    }
    RawClient c;
    EXPECT_EQ(status_of(c.call(get_request("root.A.Y"))), 16); // the deep file left nothing
}

} // namespace
