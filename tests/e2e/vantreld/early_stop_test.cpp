// Stop signals while vantreld is still loading a large set of definitions (several seconds under
// the sanitizers): SIGTERM and SIGINT end it at once with status 0, before it serves and without
// touching the state file; SIGHUP waits for the event loop, which then serves as usual.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace h = vt::harness;

namespace {

constexpr int kParams = 131080;

// One group of kParams parameters in one file.
std::string big_defs_file()
{
    std::string defs = "[group root.Big]\n";
    char line[64];
    for (int i = 0; i < kParams; ++i) {
        std::snprintf(line, sizeof line, "P%06d int \"%d\"\n", i, i);
        defs += line;
    }
    const std::string path = h::make_temp_dir("bigdefs") + "/big.defs";
    h::write_file(path, defs);
    return path;
}

// The signals blocked by task pid, from /proc/PID/status; 0 when it cannot be read.
unsigned long long blocked_signals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

unsigned long long bit(int sig)
{
    return 1ULL << (sig - 1);
}

std::vector<std::string> entries_of(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

struct StopRow {
    const char* what;
    int sig;
};

// The big definitions file, written once per suite.
class BigDefinitions : public testing::Test {
  protected:
    static void SetUpTestSuite() { defs_ = new std::string(big_defs_file()); }
    static void TearDownTestSuite()
    {
        delete defs_;
        defs_ = nullptr;
    }
    static std::string* defs_;
};

std::string* BigDefinitions::defs_ = nullptr;

class VantreldEarlyStop : public BigDefinitions, public testing::WithParamInterface<StopRow> {};
using VantreldEarlyHangup = BigDefinitions;

const char kState[] = "# vantreld state: values that differ from their defaults. Written by the "
                      "daemon.\nvalue \"root.Big.P000007\" \"70\"\nend\n";

TEST_P(VantreldEarlyStop, DuringTheLoadEndsAtOnceWithoutServingOrSaving)
{
    const StopRow& row = GetParam();
    const std::string state_dir = h::make_temp_dir("state");
    const std::string state = state_dir + "/state";
    h::write_file(state, kState);
    struct stat before;
    ASSERT_EQ(stat(state.c_str(), &before), 0);

    auto daemon = h::Process::start_daemon(
        {h::binary_path("vantreld"), "--stderr", "--state", state, *defs_});
    ASSERT_TRUE(daemon);
    // From its first line on the daemon blocks the stop signals: that is when it has them.
    const unsigned long long taken = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
    ASSERT_TRUE(h::wait_until([&] { return (blocked_signals(daemon->pid()) & taken) == taken; },
                              std::chrono::seconds(10), "vantreld blocking its stop signals"))
        << daemon->output();
    ASSERT_EQ(kill(daemon->pid(), row.sig), 0);

    const int status = daemon->wait(std::chrono::seconds(10));
    ASSERT_EQ(status, 0) << "vantreld did not end on " << row.what << " during the load:\n"
                         << h::output_tail(daemon->output());
    const std::string output = daemon->output();
    EXPECT_EQ(h::sanitizer_report(output), "");
    EXPECT_NE(output.find("Signal " + std::to_string(row.sig) +
                          " before serving: stopping without saving"),
              std::string::npos)
        << output;
    // The server never started (it says so when it does), so nothing listened or was ready.
    EXPECT_EQ(output.find("Serving"), std::string::npos) << output;
    EXPECT_FALSE(daemon->wait_ready(std::chrono::milliseconds(0)));
    struct stat after;
    ASSERT_EQ(stat(state.c_str(), &after), 0);
    EXPECT_EQ(h::read_file(state), kState);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(entries_of(state_dir), std::vector<std::string>{"state"});
    struct stat sock;
    EXPECT_NE(stat(h::kLegacySocket, &sock), 0) << "a socket was left";
}

INSTANTIATE_TEST_SUITE_P(Signals, VantreldEarlyStop,
                         testing::Values(StopRow{"SIGTERM", SIGTERM}, StopRow{"SIGINT", SIGINT}),
                         [](const testing::TestParamInfo<StopRow>& info) {
                             return std::string(info.param.what);
                         });

// A hangup during the load is kept for the event loop: the daemon serves, and with nothing
// changed the state file stays as it was.
TEST_F(VantreldEarlyHangup, DuringTheLoadWaitsForTheEventLoop)
{
    const std::string state_dir = h::make_temp_dir("state");
    const std::string state = state_dir + "/state";
    h::write_file(state, kState);
    auto daemon = h::Process::start_daemon(
        {h::binary_path("vantreld"), "--stderr", "--state", state, *defs_});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(h::wait_until([&] { return (blocked_signals(daemon->pid()) & bit(SIGHUP)) != 0; },
                              std::chrono::seconds(10), "vantreld blocking SIGHUP"))
        << daemon->output();
    ASSERT_EQ(kill(daemon->pid(), SIGHUP), 0);
    ASSERT_TRUE(daemon->wait_ready());
    // The event loop takes the pending hangup once it runs, just after READY=1.
    EXPECT_TRUE(h::wait_until(
        [&] { return daemon->output().find("Hangup: saving the state") != std::string::npos; },
        std::chrono::seconds(10), "vantreld taking the hangup in its event loop"))
        << daemon->output();
    EXPECT_TRUE(h::ended_cleanly(*daemon));
    EXPECT_EQ(h::read_file(state), kState);
}

} // namespace
