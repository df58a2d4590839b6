// vantreld with nothing to serve: a definitions directory without *.defs files (as the package
// installs /etc/vantreld), files that define no parameter, or no definitions named at all. The
// daemon still starts (a device boots with an empty /etc/vantreld) and says at warning why it
// serves nothing; --check fails on it as on a fault.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/syslog.h>
#include <vector>

namespace h = vt::harness;
using vt::test::Daemon;

namespace {

struct Empty {
    const char* what;
    bool no_path;     // no definitions named on the command line
    const char* file; // written into the definitions directory, when not null
    const char* text; // its content
};

TEST(VantreldEmpty, NothingDefinedIsWarnedAboutAndFailsTheCheck)
{
    const std::vector<Empty> cases = {
        {"an empty directory", false, nullptr, nullptr},
        {"a directory of other files", false, "README", "[group root.Ignored]\nA int 1\n"},
        {"a file of comments", false, "device.defs", "# nothing yet\n\n"},
        {"groups without parameters", false, "device.defs", "[group root.Network]\n"},
        {"no definitions at all", true, nullptr, nullptr},
    };
    auto& log = h::SyslogCapture::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = h::make_temp_dir("empty");
        if (c.file)
            h::write_file(dir + "/" + c.file, c.text);
        const std::string warning = c.no_path
                                        ? "No definitions given: serving no parameters"
                                        : "No parameters defined in " + dir + ": serving none";
        std::vector<std::string> paths;
        if (!c.no_path)
            paths.push_back(dir);

        log.clear();
        {
            Daemon daemon(paths, dir + "/state");
            ASSERT_TRUE(daemon.ready());
            EXPECT_TRUE(log.wait_for(warning, LOG_WARNING)) << daemon.output();
        }

        std::vector<std::string> check = {h::binary_path("vantreld"), "--check"};
        check.insert(check.end(), paths.begin(), paths.end());
        const h::RunResult r = h::run(check);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, "vantreld: warning: " + warning + "\n");
    }

    // One parameter is enough: no warning, and the check passes.
    const std::string dir = h::make_temp_dir("one");
    h::write_file(dir + "/device.defs", "[group root.Network]\nHostName string \"device\"\n");
    log.clear();
    {
        Daemon daemon({dir}, dir + "/state");
        ASSERT_TRUE(daemon.ready());
    }
    log.sync();
    for (const auto& e : log.entries())
        EXPECT_EQ(e.text.find("No parameters"), std::string::npos) << e.text;
    const h::RunResult r = h::run({h::binary_path("vantreld"), "--check", dir});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "1 parameters defined\n");
}

} // namespace
