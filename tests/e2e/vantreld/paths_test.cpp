// vantreld's files in directories another user could have planted: a socket or state directory
// that is a link or belongs to someone else is refused before anything is made in it, a planted
// lock file or state.tmp link never redirects a write, and under umask 077 every local user can
// still reach the socket.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using vt::test::Daemon;
using vt::test::get_request;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

constexpr unsigned kOtherUid = 12345;
constexpr unsigned kNobody = 65534;

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

vt::harness::RunResult run_vantreld(const std::string& socket, const std::string& state)
{
    return vt::harness::run({vt::harness::binary_path("vantreld"), "--stderr", "--socket", socket,
                             "--state", state, vt::test::device_defs()},
                            {}, nullptr, std::chrono::seconds(10));
}

struct PlantedDir {
    const char* what;
    bool socket_side;    // the socket's directory, else the state's
    bool link;           // a link to a directory of root's, else a directory of another user
    const char* refusal; // in the log
};

TEST(VantreldPaths, RefusesADirectoryAnotherUserCouldHavePlanted)
{
    const std::vector<PlantedDir> cases = {
        {"socket directory is a link", true, true, "is a symbolic link"},
        {"socket directory of another user", true, false, "belongs to uid 12345"},
        {"state directory is a link", false, true, "is a symbolic link"},
        {"state directory of another user", false, false, "belongs to uid 12345"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string base = vt::harness::make_temp_dir("planted");
        const std::string real = base + "/real";
        const std::string planted = base + "/planted";
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        if (tc.link) {
            ASSERT_EQ(symlink(real.c_str(), planted.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
            ASSERT_EQ(chown(planted.c_str(), kOtherUid, kOtherUid), 0) << std::strerror(errno);
        }
        const std::string good = vt::harness::make_temp_dir("good");
        const std::string socket = (tc.socket_side ? planted : good) + "/vantrelsocket";
        const std::string state = (tc.socket_side ? good : planted) + "/state";
        auto r = run_vantreld(socket, state);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(tc.refusal), std::string::npos) << r.output;
        // Nothing was made there, through the link or not.
        for (const char* name : {"/vantrelsocket", "/vantrelsocket.lock", "/state"}) {
            EXPECT_FALSE(exists(real + name)) << name;
            EXPECT_FALSE(exists(planted + name)) << name;
        }
        EXPECT_EQ(vt::harness::sanitizer_report(r.output), "");
    }
}

TEST(VantreldPaths, APlantedLockLinkIsNotFollowed)
{
    const std::string dir = vt::harness::make_temp_dir("lock");
    const std::string target = dir + "/target";
    ASSERT_EQ(symlink(target.c_str(), (dir + "/vantrelsocket.lock").c_str()), 0);
    auto r = run_vantreld(dir + "/vantrelsocket", vt::harness::make_temp_dir("state") + "/state");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(dir + "/vantrelsocket"));
}

TEST(VantreldPaths, APlantedStateTmpLinkIsReplacedNotWrittenThrough)
{
    const std::string dir = vt::harness::make_temp_dir("state");
    const std::string victim = dir + "/victim";
    vt::harness::write_file(victim, "untouched\n");
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/state.tmp").c_str()), 0);
    Daemon daemon({vt::test::device_defs()}, dir + "/state");
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    RawClient client;
    EXPECT_EQ(client.call(set_request("root.Network.HostName", "linked", 0, 0, 1)),
              std::string(1, '\0'));
    EXPECT_EQ(vt::harness::read_file(victim), "untouched\n");
    EXPECT_NE(vt::harness::read_file(dir + "/state").find("linked"), std::string::npos);
}

// The status of a get sent by a process running as nobody; -1 without an answer.
int status_as_nobody(const std::string& socket)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(254);
        RawClient c(socket);
        std::string p = c.connected() ? c.call(get_request("root.Network.HostName")) : "";
        _exit(p.empty() ? 255 : static_cast<unsigned char>(p[0]));
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) >= 254)
        return -1;
    return WEXITSTATUS(st);
}

TEST(VantreldPaths, UnderUmask077EveryUserStillReachesTheSocket)
{
    // The sandbox's /run/vantrel is this test's own; it is opened to all as a real one is.
    ASSERT_EQ(chmod("/run/vantrel", 0755), 0);
    const std::string dir = "/run/vantrel/made-by-the-daemon";
    const std::string socket = dir + "/vantrelsocket";
    const std::string state_dir = vt::harness::make_temp_dir("state");
    const mode_t old = umask(077);
    auto daemon = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("vantreld"), "--socket", socket, "--state", state_dir + "/state",
         vt::test::device_defs()});
    umask(old);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_ready());
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(socket), 0666u);
    EXPECT_EQ(status_as_nobody(socket), 0) << daemon->output();
    RawClient root(socket);
    EXPECT_EQ(root.call(set_request("root.Network.HostName", "private", 0, 0, 1)),
              std::string(1, '\0'));
    EXPECT_EQ(mode_of(state_dir + "/state"), 0600u);
    EXPECT_TRUE(vt::harness::ended_cleanly(*daemon));
}

} // namespace
