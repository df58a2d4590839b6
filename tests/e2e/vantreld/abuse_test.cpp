// vantreld under clients that take more than their share: more connections than it has
// descriptors, clients that pipeline without reading their answers, and one that pipelines
// while others wait for theirs. The daemon keeps serving the others, stops on SIGTERM and
// bounds what each client and all of them hold.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kOk(1, '\0');

// A name/value list of the whole tree: the biggest answer of the example definitions.
std::string list_request()
{
    return Frame().u8(9).u16(0).u16(0).u8(0).u8(0).u8(0).str16("root").done();
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::atol(f.c_str());
        if (i == 15) {
            stime = std::atol(f.c_str());
            break;
        }
    }
    return utime + stime;
}

bool set_fd_limit(pid_t pid, rlim_t n)
{
    rlimit lim{n, n};
    return prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

// A client on a non-blocking socket that sends the same request over and over and reads its
// answers only when asked to.
class Pipeliner {
  public:
    explicit Pipeliner(const std::string& request)
    {
        for (int i = 0; i < 4096; ++i)
            stream_ += request;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string(vt::harness::kLegacySocket).copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Pipeliner()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends what the socket takes; false once the daemon has closed the connection.
    bool push()
    {
        while (true) {
            ssize_t n = send(fd_, stream_.data() + off_, stream_.size() - off_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off_ = (off_ + static_cast<size_t>(n)) % stream_.size();
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }
    // Reads at most limit bytes of answers that are there; false once the connection has ended.
    bool take(size_t limit)
    {
        char buf[65536];
        ssize_t n = recv(fd_, buf, std::min(limit, sizeof buf), MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }

  private:
    int fd_ = -1;
    std::string stream_;
    size_t off_ = 0;
};

// Pushes requests without reading until the daemon closes the connection; true when it did
// within timeout.
bool closed_while_not_reading(Pipeliner& p, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + vt::harness::scaled(timeout);
    while (Clock::now() < deadline) {
        if (!p.push())
            return true;
        usleep(20000);
    }
    return false;
}

double median_get_ms(RawClient& c, int rounds)
{
    std::vector<double> ms;
    const std::string request = get_request("root.Network.HostName");
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        std::string answer = c.call(request);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (answer.empty() || answer[0] != 0)
            return -1;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// More clients than descriptors: the daemon's limit is lowered once it runs, then a crowd
// connects. Those it cannot take are turned away while the clients it has are served.
class VantreldAtItsDescriptorLimit : public ::testing::Test {
  protected:
    void SetUp() override
    {
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{vt::test::device_defs()},
                                           std::string(), std::vector<std::string>{"--stderr"});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        first_ = std::make_unique<RawClient>();
        ASSERT_EQ(first_->call(get_request("root.Network.HostName")).substr(0, 1), kOk);
        ASSERT_TRUE(set_fd_limit(daemon_->pid(), 64)) << std::strerror(errno);
        for (int i = 0; i < 150; ++i) {
            crowd_.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(crowd_.back()->connected()) << i;
        }
        // Each waiting client sends a request: those taken in are answered, the others are
        // closed by the daemon.
        for (auto& c : crowd_)
            c->send(get_request("root.Network.HostName"));
        ASSERT_TRUE(vt::harness::wait_until(
            [&] { return occurrences(daemon_->output(), "Cannot accept clients") >= 1; }, 3s,
            "vantreld saying \"Cannot accept clients\""))
            << daemon_->output();
    }

    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<RawClient> first_;
    std::vector<std::unique_ptr<RawClient>> crowd_;
};

TEST_F(VantreldAtItsDescriptorLimit, KeepsServingRestsAndTakesNewClientsOnceOthersLeave)
{
    EXPECT_EQ(first_->call(get_request("root.Network.HostName")).substr(0, 1), kOk);
    // Resting, not spinning on the listening socket that stays readable.
    const long before = cpu_ticks(daemon_->pid());
    std::this_thread::sleep_for(1s);
    const long used = cpu_ticks(daemon_->pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in one second at the limit";
    EXPECT_EQ(first_->call(get_request("root.Network.HostName")).substr(0, 1), kOk);

    crowd_.clear();
    bool served = false;
    const auto deadline = Clock::now() + vt::harness::scaled(3s);
    while (!served && Clock::now() < deadline) {
        RawClient late;
        std::string answer;
        served = late.send(get_request("root.Network.HostName")) && late.receive(&answer, 500ms) &&
                 answer.substr(0, 1) == kOk;
    }
    EXPECT_TRUE(served) << "a new client after the crowd left";
    // One report per ten seconds, counting the clients turned away.
    EXPECT_LE(occurrences(daemon_->output(), "Cannot accept clients"), 2u) << daemon_->output();
}

TEST_F(VantreldAtItsDescriptorLimit, StopsOnSigtermAndSavesTheState)
{
    ASSERT_EQ(first_->call(set_request("root.Network.HostName", "at-the-limit")), kOk);
    const auto t0 = Clock::now();
    EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->output();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_NE(vt::harness::read_file(daemon_->state()).find("at-the-limit"), std::string::npos);
}

// A client that pipelines and never reads is closed by one of the limits on its unread answers;
// meanwhile another client is served.
struct OutputLimitCase {
    const char* what;
    std::vector<std::string> args;
    const char* logged;
};

TEST(VantreldClientLimits, AClientThatDoesNotReadIsClosedByItsLimit)
{
    const std::vector<OutputLimitCase> cases = {
        {"over the pause limit for too long",
         {"--client-output-pause=64K", "--client-output-timeout=1"},
         "has not read its answers for too long"},
        {"past the hard limit",
         {"--client-output-pause=64K", "--max-client-output=65537"},
         "over the hard limit"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<std::string> args = tc.args;
        args.push_back("--stderr");
        Daemon daemon({vt::test::device_defs()}, std::string(), args);
        ASSERT_TRUE(daemon.ready()) << daemon.output();
        Pipeliner greedy(list_request());
        ASSERT_TRUE(greedy.connected());
        RawClient other;
        EXPECT_TRUE(closed_while_not_reading(greedy, 5s)) << daemon.output();
        EXPECT_EQ(other.call(get_request("root.Network.HostName")).substr(0, 1), kOk);
        EXPECT_NE(daemon.output().find(tc.logged), std::string::npos) << daemon.output();
    }
}

TEST(VantreldClientLimits, AllClientsTogetherStayWithinTheTotalBound)
{
    // Each silent client is paused at about 256 KiB; four of them reach the bound of 1 MiB.
    Daemon daemon({vt::test::device_defs()}, std::string(),
                  {"--stderr", "--client-output-pause=256K", "--max-total-buffers=1M"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    std::vector<std::unique_ptr<Pipeliner>> greedy;
    for (int i = 0; i < 8; ++i) {
        greedy.push_back(std::make_unique<Pipeliner>(list_request()));
        ASSERT_TRUE(greedy.back()->connected());
    }
    size_t closed = 0;
    std::vector<bool> open(greedy.size(), true);
    const auto deadline = Clock::now() + vt::harness::scaled(5s);
    while (closed < 4 && Clock::now() < deadline) {
        for (size_t i = 0; i < greedy.size(); ++i)
            if (open[i] && !greedy[i]->push()) {
                open[i] = false;
                ++closed;
            }
        usleep(20000);
    }
    EXPECT_GE(closed, 4u) << daemon.output();
    RawClient other;
    EXPECT_EQ(other.call(get_request("root.Network.HostName")).substr(0, 1), kOk);
    EXPECT_NE(daemon.output().find("holds the most while all buffers are over their bound"),
              std::string::npos)
        << daemon.output();
}

// Another client's round trips while one client pipelines listings: each client gets turns of
// bounded work, so the other's median stays near its idle figure. The bound here is generous
// for loaded hosts; bench_vantreld_abuse holds it to twice the idle figure.
TEST(VantreldClientLimits, APipeliningClientBarelySlowsTheOthers)
{
    struct Abuser {
        const char* what;
        size_t read_per_round; // bytes of answers taken per round of 1 ms
    };
    const std::vector<Abuser> abusers = {{"reading slowly", 4096}, {"reading everything", 1 << 20}};
    Daemon daemon({vt::test::device_defs()}, std::string(), {"--stderr"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    RawClient other;
    ASSERT_TRUE(other.connected());
    const double idle = median_get_ms(other, 200);
    ASSERT_GT(idle, 0);
    for (const auto& a : abusers) {
        SCOPED_TRACE(a.what);
        Pipeliner greedy(list_request());
        ASSERT_TRUE(greedy.connected());
        std::atomic<bool> stop{false};
        std::atomic<bool> alive{true};
        std::atomic<int> rounds{0};
        std::thread abuser([&] {
            while (!stop && alive) {
                if (!greedy.push() || !greedy.take(a.read_per_round))
                    alive = false;
                ++rounds;
                usleep(1000);
            }
        });
        // The pipeline fills: the abuser's first hundred rounds of requests are out.
        EXPECT_TRUE(vt::harness::wait_until([&] { return rounds >= 100 || !alive; }, 5s,
                                            "the abuser's first hundred rounds"));
        const double busy = median_get_ms(other, 200);
        stop = true;
        abuser.join();
        EXPECT_TRUE(alive) << "the abuser stays within its limits and is not closed";
        EXPECT_GT(busy, 0);
        EXPECT_LE(busy, 3 * idle + 1.0) << "idle " << idle << " ms, busy " << busy << " ms";
        RecordProperty(std::string("median_ms_") + (a.read_per_round < 65536 ? "slow" : "fast"),
                       std::to_string(busy));
        std::fprintf(stderr, "%s: idle %.3f ms, with the abuser %.3f ms\n", a.what, idle, busy);
    }
}

} // namespace
