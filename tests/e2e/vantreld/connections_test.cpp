// vantreld's connections as a shared resource: a user other than root holds at most its share,
// the last descriptors are root's alone, so that no user can lock root out by holding
// connections it never uses; and a connection that stays idle is closed after the idle time-out,
// while one with a request under way or answers unsent is not.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include "legacy/client.h"
#include <vantrel/legacy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kOk(1, '\0');
constexpr unsigned kMallory = 4200;
constexpr unsigned kTrent = 4201;
constexpr unsigned kPeggy = 4202;

bool set_fd_limit(pid_t pid, rlim_t n)
{
    rlimit lim{n, n};
    return prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

const std::vector<long> kEventWaits = {
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
    SYS_epoll_pwait};

bool wait_for_output(const Daemon& d, const std::string& text, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (d.output().find(text) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        usleep(10000);
    }
    return true;
}

// A root read on a connection of its own, as a fresh process makes it: true when answered.
bool root_reads()
{
    RawClient c;
    return c.connected() && c.call(get_request("root.Network.HostName")).substr(0, 1) == kOk;
}

double median_fresh_read_ms(int rounds)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!root_reads())
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A user's idle connections: a child process with that user's ids opens n connections to the
// daemon and sends nothing on them until it is destroyed.
class Hoarder {
  public:
    struct Count {
        unsigned open = 0;
        unsigned closed = 0; // by the daemon
    };

    Hoarder(unsigned uid, unsigned n)
    {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            _exit(child(uid, n, to_child[0], from_child[1]));
        }
        close(to_child[0]);
        close(from_child[1]);
        cmd_ = to_child[1];
        reply_ = from_child[0];
    }
    ~Hoarder()
    {
        if (cmd_ >= 0)
            close(cmd_);
        if (reply_ >= 0)
            close(reply_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    // Once the daemon has closed at least `closed` of the connections, or after a bound: what
    // is open and what was closed. False when the child could not connect as the user.
    bool count(unsigned closed, Count* out)
    {
        if (cmd_ < 0 || write(cmd_, &closed, sizeof closed) != sizeof closed)
            return false;
        pollfd p{reply_, POLLIN, 0};
        return poll(&p, 1, 20000) == 1 && read(reply_, out, sizeof *out) == sizeof *out;
    }

  private:
    static int child(unsigned uid, unsigned n, int cmd, int reply)
    {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            return 1;
        std::vector<int> fds;
        for (unsigned i = 0; i < n; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string(vt::harness::kLegacySocket).copy(addr.sun_path, sizeof addr.sun_path - 1);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                return 2;
            fds.push_back(fd);
        }
        std::vector<bool> closed(fds.size(), false);
        unsigned want = 0;
        while (read(cmd, &want, sizeof want) == sizeof want) {
            Count c;
            const auto deadline = Clock::now() + 10s;
            while (true) {
                c = Count{};
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!closed[i]) {
                        char b;
                        const ssize_t r = recv(fds[i], &b, 1, MSG_DONTWAIT);
                        closed[i] = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
                    }
                    ++(closed[i] ? c.closed : c.open);
                }
                if (c.closed >= want || Clock::now() >= deadline)
                    break;
                usleep(10000);
            }
            if (write(reply, &c, sizeof c) != sizeof c)
                return 3;
        }
        return 0;
    }

    pid_t pid_ = -1;
    int cmd_ = -1;
    int reply_ = -1;
};

// The attack: under a descriptor limit of 128 one user opens 200 connections and sends
// nothing. With the daemon's defaults it gets its share and no more; root is served as before.
TEST(VantreldConnections, OneUserHoldingConnectionsDoesNotLockRootOut)
{
    Daemon daemon({vt::test::device_defs()}, std::string(), {"--stderr"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    ASSERT_TRUE(set_fd_limit(daemon.pid(), 128)) << std::strerror(errno);
    const double idle = median_fresh_read_ms(50);
    ASSERT_GT(idle, 0);

    Hoarder mallory(kMallory, 200);
    Hoarder::Count held;
    ASSERT_TRUE(mallory.count(0, &held)) << "connecting as uid 4200";
    // Every connection taken or refused: the daemon waits for events again.
    ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), kEventWaits));
    ASSERT_TRUE(mallory.count(0, &held));
    ASSERT_GE(held.closed, 1u) << daemon.output();
    EXPECT_TRUE(wait_for_output(daemon, "Refusing a client of uid 4200", 5s)) << daemon.output();
    // Its share is below the descriptor limit: the daemon never ran out of descriptors.
    EXPECT_LT(held.open, 128u - 16u);
    EXPECT_EQ(daemon.output().find("Cannot accept clients"), std::string::npos) << daemon.output();

    const double attacked = median_fresh_read_ms(50);
    EXPECT_GT(attacked, 0) << "root's read while uid 4200 holds " << held.open << " connections\n"
                           << daemon.output();
    // Another user still has room too: one user takes at most half of what is left to others.
    EXPECT_EQ(vt::test::status_as_peer(get_request("root.Network.HostName"), kTrent, kTrent), 0);
    // A refusal is reported once per ten seconds, with the number refused.
    EXPECT_EQ(occurrences(daemon.output(), "Refusing a client"), 1u) << daemon.output();
    RecordProperty("idle_ms", std::to_string(idle));
    RecordProperty("attacked_ms", std::to_string(attacked));
    std::fprintf(stderr,
                 "root's read on a new connection: idle %.3f ms, with uid 4200 holding %u "
                 "connections (%u refused) %.3f ms\n",
                 idle, held.open, held.closed, attacked);
}

// Each limit on its own: the cap per user, and the reserve when several users together fill
// what is left to users other than root.
TEST(VantreldConnections, UsersOtherThanRootAreHeldToTheirShare)
{
    {
        SCOPED_TRACE("one user's cap");
        Daemon daemon({vt::test::device_defs()}, std::string(),
                      {"--stderr", "--max-connections-per-user=20"});
        ASSERT_TRUE(daemon.ready()) << daemon.output();
        {
            Hoarder mallory(kMallory, 30);
            Hoarder::Count held;
            ASSERT_TRUE(mallory.count(10, &held));
            EXPECT_EQ(held.open, 20u);
            EXPECT_EQ(held.closed, 10u);
            EXPECT_TRUE(wait_for_output(daemon, "its user holds the most connections", 5s))
                << daemon.output();
            EXPECT_EQ(
                vt::test::status_as_peer(get_request("root.Network.HostName"), kTrent, kTrent), 0);
            EXPECT_TRUE(root_reads());
            ASSERT_TRUE(mallory.count(10, &held));
            EXPECT_EQ(held.open, 20u) << "the connections it was given stay";
        }
        // Once its connections are gone the user has its share again.
        bool served = false;
        const auto deadline = Clock::now() + 5s;
        while (!served && Clock::now() < deadline)
            served = vt::test::status_as_peer(get_request("root.Network.HostName"), kMallory,
                                              kMallory) == 0;
        EXPECT_TRUE(served) << daemon.output();
    }
    {
        SCOPED_TRACE("the connections kept for root");
        Daemon daemon({vt::test::device_defs()}, std::string(), {"--stderr"});
        ASSERT_TRUE(daemon.ready()) << daemon.output();
        ASSERT_TRUE(set_fd_limit(daemon.pid(), 128)) << std::strerror(errno);
        Hoarder mallory(kMallory, 60), trent(kTrent, 60), peggy(kPeggy, 60);
        Hoarder::Count m, t, p;
        ASSERT_TRUE(mallory.count(0, &m) && trent.count(0, &t) && peggy.count(0, &p));
        ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), kEventWaits));
        ASSERT_TRUE(mallory.count(0, &m) && trent.count(0, &t) && peggy.count(0, &p));
        // Each user got less than 128, and together they got less than three users' shares.
        const unsigned most = std::max({m.open, t.open, p.open});
        EXPECT_LT(m.open + t.open + p.open, 3 * most) << daemon.output();
        EXPECT_LE(m.open + t.open + p.open, 128u - 16u);
        EXPECT_TRUE(root_reads()) << daemon.output();
        EXPECT_EQ(daemon.output().find("Cannot accept clients"), std::string::npos)
            << daemon.output();
    }
}

// With --idle-timeout=1: a silent connection is closed; one with part of a request, one whose
// answers wait for it to read, and one that asks now and then are not.
TEST(VantreldConnections, OnlyIdleConnectionsAreClosedAfterTheIdleTimeOut)
{
    Daemon daemon({vt::test::device_defs()}, std::string(),
                  {"--stderr", "--idle-timeout=1", "--client-output-pause=64K"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();

    const std::string get = get_request("root.Network.HostName");
    RawClient partial;
    ASSERT_TRUE(partial.send(get.substr(0, 3)));

    // Answers pile up for a client that does not read, until the daemon stops reading it: it
    // sleeps in its event loop while the client's socket stays full.
    const std::string list = Frame().u8(9).u16(0).u16(0).u8(0).u8(0).u8(0).str16("root").done();
    RawClient unread;
    std::string one_answer = unread.call(list);
    ASSERT_EQ(one_answer.substr(0, 1), kOk);
    std::string flood;
    while (flood.size() < (4u << 20) / one_answer.size() * list.size())
        flood += list;
    size_t sent = 0;
    while (sent < flood.size()) {
        const ssize_t n = ::send(unread.fd(), flood.data() + sent, flood.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
        ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), kEventWaits, 30s));
        pollfd p{unread.fd(), POLLOUT, 0};
        if (poll(&p, 1, 0) == 0)
            break;
    }
    // Answers for 4 MiB asked for, at most 64 KiB held and what the socket takes: the daemon has
    // stopped reading this client once it waits for events.
    ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), kEventWaits));

    RawClient active;
    RawClient silent; // the last to connect: idle the shortest time of all
    ASSERT_TRUE(active.connected() && silent.connected());
    bool silent_closed = false;
    const auto deadline = Clock::now() + 10s;
    while (!silent_closed && Clock::now() < deadline) {
        ASSERT_EQ(active.call(get).substr(0, 1), kOk) << daemon.output();
        silent_closed = silent.closed_by_peer(100ms);
    }
    ASSERT_TRUE(silent_closed) << daemon.output();
    EXPECT_TRUE(wait_for_output(daemon, "idle for 1 s", 1s)) << daemon.output();

    // The others were quiet longer and are still served on their connections.
    EXPECT_EQ(active.call(get).substr(0, 1), kOk);
    std::string answer;
    ASSERT_TRUE(partial.send(get.substr(3)));
    ASSERT_TRUE(partial.receive(&answer)) << "the client with part of a request was closed";
    EXPECT_EQ(answer.substr(0, 1), kOk);
    const size_t whole = sent / list.size();
    for (size_t i = 0; i < whole; ++i) {
        ASSERT_TRUE(unread.receive(&answer)) << "answer " << i << " of " << whole;
        ASSERT_EQ(answer, one_answer);
    }
}

// A program's connection that the daemon closed as idle is replaced by its next request.
TEST(VantreldConnections, TheLibraryReconnectsAfterAnIdleClose)
{
    Daemon daemon({vt::test::device_defs()}, std::string(), {"--stderr", "--idle-timeout=1"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    Options o;
    legacy_cli_resetOptions(&o);
    int err = 1;
    char* v = legacy_cli_getCustomParam("root.Network.HostName", &o, &err);
    ASSERT_EQ(err, 0);
    g_free(v);
    const int fd = vt::legacy::testing::connection_fd();
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the daemon did not close the idle connection";
    err = 1;
    v = legacy_cli_getCustomParam("root.Network.HostName", &o, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(v, "camera-0001");
    g_free(v);
}

} // namespace
