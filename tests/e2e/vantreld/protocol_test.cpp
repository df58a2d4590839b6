// vantreld over raw sockets: framing faults, slow and idle clients, peer credentials, start-up.
#include "harness/accounts.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vt::harness::SyslogCapture;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

// Status byte and the text of a get answer (its encoded "string"/"ip"/... element's value).
std::string value_of(const std::string& payload)
{
    if (payload.size() < 3 || payload[0] != 0)
        return "<status " + std::to_string(payload.empty() ? -1 : int(payload[0])) + ">";
    // payload: status, L (2), element: total(2) namelen(2) name vlen(2) value
    size_t name_len =
        static_cast<unsigned char>(payload[5]) | (static_cast<unsigned char>(payload[6]) << 8);
    size_t at = 7 + name_len;
    size_t vlen = static_cast<unsigned char>(payload[at]) |
                  (static_cast<unsigned char>(payload[at + 1]) << 8);
    return payload.substr(at + 2, vlen);
}

class ProtocolTest : public vt::harness::AccountsTest {
  protected:
    void SetUp() override
    {
        vt::harness::write_passwd({{"root", 0, 0}, {"alice", 1000, 100}, {"eve", 1002, 100}});
        vt::harness::write_group({{"root", 0, {}}, {"users", 100, {}}, {"admin", 2000, {"alice"}}});
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{vt::test::device_defs()});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    }
    void TearDown() override
    {
        daemon_.reset();
        AccountsTest::TearDown();
    }
    void expect_serving()
    {
        RawClient c;
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(value_of(c.call(get_request("root.Brand.Brand"))), "ACME");
    }
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(ProtocolTest, MalformedFrameClosesThatClientOnly)
{
    const std::string name = "root.Brand.Brand";
    struct Row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"length 0", std::string("\x00\x00\x00\x00", 4)},
        {"length 2", std::string("\x02\x00", 2)},
        {"unknown command", Frame().u8(42).u8(0).done()},
        {"name length past the frame",
         Frame().u8(0).u8(3).u8(0).u8(0).u16(0).u16(0).u8(0).u16(500).raw(name).done()},
        {"bytes after the request",
         Frame().u8(0).u8(3).u8(0).u8(0).u16(0).u16(0).u8(0).str16(name).raw("xx").done()},
        {"sync without its byte", Frame().u8(2).done()},
        {"step without an index", Frame().u8(3).u8(0).str16("root").done()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RawClient good, bad;
        ASSERT_TRUE(good.connected() && bad.connected());
        ASSERT_TRUE(bad.send(r.bytes));
        EXPECT_TRUE(bad.closed_by_peer());
        EXPECT_EQ(value_of(good.call(get_request(name))), "ACME");
    }
    expect_serving();
}

TEST_F(ProtocolTest, RandomFramesAreAnsweredOrCloseTheirConnectionOnly)
{
    std::mt19937 rng(2024);
    const std::string names[] = {
        "root.Network.HostName", "root.Image", "root.Image.I0", "root", "root.Time.SyncDay", ""};
    int answered = 0, closed = 0;
    RawClient watcher;
    for (int round = 0; round < 600; ++round) {
        RawClient c;
        // A command other than the group file, a plausible start, then random bytes, some of them
        // cut to the request shapes the daemon knows.
        unsigned cmd = rng() % 11;
        if (cmd == 8)
            cmd = 9;
        Frame f;
        f.u8(cmd);
        if (rng() % 2) {
            f.u8(rng() % 4).u8(rng() % 4).u16(rng() % 3 ? 0 : rng()).u16(0).u8(0);
            f.str16(names[rng() % 6]);
        }
        size_t extra = rng() % 40;
        for (size_t i = 0; i < extra; ++i)
            f.u8(rng());
        std::string frame = f.done();
        ASSERT_TRUE(c.send(frame));
        // A whole frame is answered or its connection closed; one the daemon leaves waiting
        // (a receive time-out, and no end of stream after it) is a fault.
        std::string payload;
        if (c.receive(&payload, 2s))
            ++answered;
        else if (c.closed_by_peer(1s))
            ++closed;
        else
            FAIL() << "round " << round << ": the daemon neither answered nor closed command "
                   << cmd << ", a frame of " << frame.size() << " bytes";
        if (round % 100 == 0) {
            EXPECT_EQ(value_of(watcher.call(get_request("root.Brand.Brand"))), "ACME") << round;
        }
    }
    EXPECT_GT(closed, 0);
    EXPECT_EQ(answered + closed, 600);
    EXPECT_EQ(value_of(watcher.call(get_request("root.Brand.Brand"))), "ACME");
    EXPECT_EQ(daemon_->stop(15), 0) << daemon_->output();
}

TEST_F(ProtocolTest, PipelinedAndByteByByteRequestsAreAnsweredInOrder)
{
    RawClient c;
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += get_request(i % 2 ? "root.Brand.Brand" : "root.Brand.ProdNbr");
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 100; ++i) {
        std::string p;
        ASSERT_TRUE(c.receive(&p)) << i;
        EXPECT_EQ(value_of(p), i % 2 ? "ACME" : "Q1700");
    }
    std::string req = get_request("root.Network.IPAddress");
    for (char ch : req) {
        ASSERT_TRUE(c.send(std::string(1, ch)));
        std::this_thread::sleep_for(2ms);
    }
    std::string p;
    ASSERT_TRUE(c.receive(&p));
    EXPECT_EQ(value_of(p), "192.168.0.90");
}

TEST_F(ProtocolTest, SlowAndIdleClientsDoNotDelayOthers)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Some idle clients hold half a request.
    for (int i = 0; i < 1000; i += 10)
        idle[i]->send(get_request("root.Brand.Brand").substr(0, 5));

    std::atomic<bool> slow_done{false};
    std::string slow_answer;
    std::thread slow([&] {
        RawClient s;
        std::string req = get_request("root.Brand.Brand");
        for (size_t i = 0; i < 4 && i < req.size(); ++i) { // one byte a second
            s.send(std::string(1, req[i]));
            std::this_thread::sleep_for(1s);
        }
        s.send(req.substr(4));
        std::string p;
        s.receive(&p);
        slow_answer = value_of(p);
        slow_done = true;
    });
    RawClient fast;
    auto worst = 0us;
    int served = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 3s) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(value_of(fast.call(get_request("root.Network.HostName"))), "camera-0001");
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - t0));
        ++served;
    }
    slow.join();
    EXPECT_TRUE(slow_done);
    EXPECT_EQ(slow_answer, "ACME");
    EXPECT_GT(served, 100);
    EXPECT_LT(worst, 250ms) << "the slowest of " << served << " requests";
    // Half requests of clients that then vanish harm nobody.
    idle.clear();
    expect_serving();
}

// The resident set of a process in bytes (VmRSS of /proc/PID/status), -1 when unknown.
long resident_bytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) * 1024;
    return -1;
}

TEST(VantreldFlood, AClientThatSendsWithoutReadingHoldsBoundedMemoryAndOthersAreServed)
{
    // A group whose name/value list is about 20 KiB: each 30-byte request asks for that much.
    std::string defs = vt::harness::make_temp_dir("defs") + "/flood.defs";
    std::string text = "[group root.Flood]\n";
    for (int i = 0; i < 200; ++i)
        text += "P" + std::to_string(i) + " string \"" + std::string(80, 'a' + i % 26) + "\"\n";
    vt::harness::write_file(defs, text);
    Daemon daemon({vt::test::device_defs(), defs});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    const std::string request =
        Frame().u8(9).u16(0).u16(0).u8(0).u8(0).u8(0).str16("root.Flood").done();
    RawClient other;
    const std::string one_answer = other.call(request);
    ASSERT_GT(one_answer.size(), 18000u);
    // arm64 has no epoll_wait, only epoll_pwait.
    const std::vector<long> event_waits = {
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
        SYS_epoll_pwait};
    ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), event_waits));
    const long before = resident_bytes(daemon.pid());
    ASSERT_GT(before, 0);

    // Answers for 48 MiB, asked for in 72 KiB that all fit the socket buffers, never read. With
    // its 1 MiB limit on pending output the daemon stops reading this client and keeps at most
    // that, one answer more, and one read chunk of requests; everything else waits in the
    // kernel. 16 MiB above the start leaves room for the allocator (AddressSanitizer keeps freed
    // blocks in quarantine) and is a third of what the unread answers alone would take.
    constexpr size_t kRequests = (48u << 20) / 20000;
    std::string flood;
    for (size_t i = 0; i < kRequests; ++i)
        flood += request;
    RawClient greedy;
    size_t sent = 0;
    while (sent < flood.size()) {
        ssize_t n = ::send(greedy.fd(), flood.data() + sent, flood.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
        // Full buffers: wait until the daemon has nothing left to do; still full then, it has
        // stopped reading this client.
        ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), event_waits, 30s));
        pollfd p{greedy.fd(), POLLOUT, 0};
        if (poll(&p, 1, 0) == 0)
            break;
    }
    ASSERT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), event_waits, 30s));
    const long after = resident_bytes(daemon.pid());
    EXPECT_LT(after - before, 16l << 20)
        << "resident " << before / 1024 << " KiB before, " << after / 1024 << " KiB after " << sent
        << " bytes of requests";

    // Another client is served meanwhile, at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(value_of(other.call(get_request("root.Brand.Brand"))), "ACME");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // Reading at last, the greedy client gets every answer it asked for, in full.
    const size_t asked = sent / request.size();
    size_t received = 0;
    std::string payload;
    while (received < asked && greedy.receive(&payload, 10s) && payload == one_answer)
        ++received;
    EXPECT_EQ(received, asked);
}

TEST_F(ProtocolTest, ClientLeavingMidRequestOrBeforeItsAnswerHarmsNothing)
{
    for (int i = 0; i < 50; ++i) {
        RawClient c;
        std::string req = set_request("root.Network.HostName", "gone-" + std::to_string(i));
        c.send(i % 2 ? req.substr(0, req.size() / 2) : req);
    }
    expect_serving();
    RawClient c;
    std::string v = value_of(c.call(get_request("root.Network.HostName")));
    EXPECT_THAT(v, testing::StartsWith("gone-"));
}

TEST_F(ProtocolTest, OnlyRootMaySpeakForAnotherUser)
{
    auto status_of = [](const std::string& p) {
        return p.empty() ? -1 : int(static_cast<unsigned char>(p[0]));
    };
    RawClient root;
    // root acting for eve (no admin): refused; for alice (admin): allowed.
    EXPECT_EQ(status_of(root.call(set_request("root.Network.HostName", "x", 1002, 100))), 3);
    EXPECT_EQ(status_of(root.call(set_request("root.Network.HostName", "by-alice", 1000, 100))), 0);
    // A peer that really is eve, claiming to be root or alice, is still eve.
    auto as_user = [](unsigned uid, const std::string& req) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(100) != 0 || setuid(uid) != 0)
                _exit(100);
            RawClient c;
            std::string p = c.call(req);
            _exit(p.empty() ? 101 : static_cast<unsigned char>(p[0]));
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(as_user(1002, set_request("root.Network.HostName", "x", 0, 0)), 3);
    EXPECT_EQ(as_user(1002, set_request("root.Network.HostName", "x", 1000, 100)), 3);
    EXPECT_EQ(as_user(1002, get_request("root.Network.HostName", 0, 0)), 0); // everybody reads
    EXPECT_EQ(as_user(1000, set_request("root.Network.HostName", "real-alice", 1002, 100)), 0);
    // Group files: root peers only.
    std::string file = vt::test::device_defs();
    std::string req = Frame().u8(8).u16(0).u16(0).u8(0).str16(file).done();
    EXPECT_EQ(as_user(1000, req), 3);
    EXPECT_EQ(value_of(root.call(get_request("root.Network.HostName"))), "real-alice");
}

TEST_F(ProtocolTest, SeparatorByteAndOverrunningTreeAreRefusedWithStatusFour)
{
    RawClient c;
    std::string p = c.call(set_request("root.Network.HostName", std::string("a\x01z")));
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], 4);
    // A complex set whose element claims more bytes than it carries.
    std::string element = Frame().str16("string").str16("abc").done();
    element[0] = 40;
    std::string req = Frame()
                          .u8(1)
                          .u8(3)
                          .u8(0)
                          .u16(0)
                          .u16(0)
                          .u8(0)
                          .u8(0)
                          .str16("root.Network.HostName")
                          .str16(element)
                          .u8(0)
                          .done();
    p = c.call(req);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(value_of(c.call(get_request("root.Network.HostName"))), "camera-0001");
}

TEST_F(ProtocolTest, SecondInstanceRefusesToStartAndStaleSocketIsReplaced)
{
    auto& log = SyslogCapture::get();
    log.clear();
    auto second =
        vt::harness::run({vt::harness::binary_path("vantreld"), "--state",
                          vt::harness::make_temp_dir("s2") + "/state", vt::test::device_defs()},
                         {}, nullptr, 20s);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(vt::harness::sanitizer_report(second.output), "");
    EXPECT_TRUE(
        log.wait_for("Another vantreld is already serving /run/vantrel/vantrelsocket", LOG_ERR));
    expect_serving();

    // A socket left behind by a killed daemon, in a directory that does not exist yet.
    daemon_->stop(9);
    std::string dir = vt::harness::sandbox().root + "/run/nested/dir";
    std::string path = dir + "/sock";
    auto d = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("vantreld"), "--socket", path, "--state",
         vt::harness::make_temp_dir("s3") + "/state", vt::test::device_defs()});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->wait_ready());
    d->stop(9);
    auto again = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("vantreld"), "--socket", path, "--state",
         vt::harness::make_temp_dir("s4") + "/state", vt::test::device_defs()});
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->wait_ready());
    RawClient c(path);
    EXPECT_EQ(value_of(c.call(get_request("root.Brand.Brand"))), "ACME");
    EXPECT_TRUE(vt::harness::ended_cleanly(*again)) << "vantreld";
}

TEST(VantreldStart, FaultyFileIsReportedWithFileAndLineAndTheOthersLoad)
{
    auto& log = SyslogCapture::get();
    log.clear();
    std::string dir = vt::harness::make_temp_dir("defs");
    vt::harness::write_file(dir + "/10-good.defs", "[group root.A]\nX int \"7\"\n");
    vt::harness::write_file(dir + "/20-bad.defs",
                            "# broken\n[group root.B]\nY int \"1\"\nZ colour \"red\"\n");
    vt::harness::write_file(dir + "/30-bad.defs", "[group root.C]\nQ string \"unterminated\n");
    vt::harness::write_file(dir + "/ignored.txt", "not definitions");
    Daemon d({dir});
    ASSERT_TRUE(d.ready()) << d.output();
    EXPECT_TRUE(log.wait_for(dir + "/20-bad.defs:4: unknown type 'colour'; the file is not loaded",
                             LOG_ERR));
    EXPECT_TRUE(log.wait_for(
        dir + "/30-bad.defs:2: unterminated quoted string; the file is not loaded", LOG_ERR));
    RawClient c;
    EXPECT_EQ(value_of(c.call(get_request("root.A.X"))), "7");
    std::string p = c.call(get_request("root.B.Y"));
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], 16);
}

TEST(VantreldStart, HelpAndBadArguments)
{
    auto help = vt::harness::run({vt::harness::binary_path("vantreld"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, testing::HasSubstr("/run/vantrel/vantrelsocket"));
    auto bad = vt::harness::run({vt::harness::binary_path("vantreld"), "--log-level", "loud"});
    EXPECT_EQ(bad.status, 2);
    auto missing =
        vt::harness::run({vt::harness::binary_path("vantreld"), "--stderr", "/nonexistent.defs"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(vt::harness::sanitizer_report(missing.output), "");
    EXPECT_THAT(missing.output, testing::HasSubstr("/nonexistent.defs: No such file or directory"));
}

} // namespace
