// The blocking bounds the public headers state (<vantrel/common.h>: L for one legacy request, C
// for one cache request), shown against peers that take a connection and never answer, and
// against a daemon whose listen queue is full. The reply time-out is shortened through the two
// clients' test hooks and the connect pauses are counted instead of slept, so each bound is the
// header's formula with the short time-out; the call runs in a child with a time limit, so a
// call that never returns fails the test instead of hanging it.
#include "cache/valstash_internal.h"
#include "harness/fake_process.h"
#include "harness/sandbox.h"
#include "legacy/client.h"

#include <vantrel/front.h>
#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr int kShortTimeoutMs = 300;
constexpr int kConnectAttempts = 30; // per round; two rounds
// What a loaded machine may add to a bound: scheduling, process start, the mapping load.
constexpr milliseconds kSlack{2000};

// A listening socket on path that never accepts: the kernel completes connects into its queue
// (up to backlog) and takes written bytes, nothing is ever read or answered.
class SilentPeer {
  public:
    SilentPeer(const char* path, int backlog) : path_(path)
    {
        unlink(path);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~SilentPeer()
    {
        for (int fd : queued_)
            close(fd);
        close(fd_);
        unlink(path_.c_str());
    }
    // Connects until the listen queue is full: every further connect has to wait for room.
    void fill_queue()
    {
        for (int i = 0; i < 64; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                EXPECT_EQ(errno, EAGAIN);
                close(fd);
                return;
            }
            queued_.push_back(fd);
        }
        ADD_FAILURE() << "the listen queue never filled";
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<int> queued_;
};

std::atomic<int> pauses{0};
void count_pause(unsigned)
{
    ++pauses;
}

// root.Network.HostName on the mapped path; everybody may read and write it.
const std::string kMappingFile = std::string(vt::harness::kEtcMappingDir) + "/bounds.xml";
constexpr const char* kMappingXml = R"(<mappings>
  <group name="root.Network">
    <parameter name="HostName" cacheable="true"><property dbus="org.example.Network"
      object="/org/example/Network" interface="org.example.Network.Config" name="HostName">
      <type type="string"/></property>
      <legacyoptions><legacyoption name="accessControl" value=":3"/></legacyoptions>
    </parameter>
  </group>
</mappings>
)";

Options options()
{
    Options o;
    cli_resetOptions(&o);
    return o;
}

struct BoundCase {
    const char* name;
    bool full_legacy_queue;    // the daemon's listen queue full, the cache service absent
    int requests;              // reply time-outs the call spends in the stated worst case
    int pauses;                // connect pauses (counted, not slept)
    int connect_waits;         // connect attempts that each wait the time-out for room
    int expected_err;          // what the call stores
    std::function<int()> call; // returns the error code the call stored
};

class BlockingBounds : public ::testing::TestWithParam<BoundCase> {
  protected:
    void SetUp() override
    {
        vt::harness::write_file(kMappingFile, kMappingXml);
        vt::legacy::testing::drop_connection();
        valstash_close_socket();
        mappinglayer_cleanup();
    }
    void TearDown() override
    {
        vt::legacy::testing::set_reply_timeout_ms(0);
        vt::legacy::testing::set_pause(nullptr);
        valstash_set_reply_timeout_ms(0);
        vt::legacy::testing::drop_connection();
        valstash_close_socket();
        mappinglayer_cleanup();
        std::remove(kMappingFile.c_str());
    }
};

TEST_P(BlockingBounds, CallReturnsWithinTheStatedBound)
{
    const BoundCase& c = GetParam();
    const int timeout_ms = c.full_legacy_queue ? 50 : kShortTimeoutMs;
    SilentPeer legacy(vt::harness::kLegacySocket, c.full_legacy_queue ? 0 : 16);
    if (c.full_legacy_queue)
        legacy.fill_queue();
    std::optional<SilentPeer> cache;
    if (!c.full_legacy_queue)
        cache.emplace(vt::harness::kCacheSocket, 16);

    vt::legacy::testing::set_reply_timeout_ms(timeout_ms);
    valstash_set_reply_timeout_ms(timeout_ms);
    vt::legacy::testing::set_pause(count_pause);
    pauses = 0;

    // Stated bound with T = timeout_ms and the pauses counted instead of slept: every connect
    // attempt that finds the queue full waits T, every exchange at most T.
    const milliseconds stated{timeout_ms * (c.requests + c.connect_waits)};
    const milliseconds floor = stated; // each of those waits is spent in full
    const auto start = steady_clock::now();
    const int child = vt::harness::run_in_child(
        [&] {
            const int err = c.call();
            if (err != c.expected_err)
                return 1;
            return pauses.load() == c.pauses ? 0 : 2;
        },
        std::chrono::seconds(60));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(child, 0) << "1: another error code, 2: another number of connect pauses, 142: "
                           "the call did not return within 60 s";
    EXPECT_GE(elapsed, floor - milliseconds(20));
    EXPECT_LT(elapsed, stated + kSlack)
        << "stated bound " << stated.count() << " ms, took "
        << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    PublicCalls, BlockingBounds,
    ::testing::Values(
        // L against a daemon that accepts and never answers: one time-out, no resend.
        BoundCase{"LegacyRequestSilentDaemon", false, 1, 0, 0, VANTREL_ERR_FAILED,
                  [] {
                      Options o = options();
                      int err = 0;
                      legacy_cli_sync(&o, &err);
                      return err;
                  }},
        // C + L: the cache service's sync (registry lock), then the daemon's (global_mutex).
        BoundCase{"SyncAsksTheCacheThenTheDaemon", false, 2, 0, 0, VANTREL_ERR_FAILED,
                  [] {
                      Options o = options();
                      int err = 0;
                      cli_sync(&o, &err);
                      return err;
                  }},
        // Mappings not loaded, an unmapped name: the legacy daemon is asked first (it stays
        // silent: L), then the lookup loads the mappings and finds nothing more to ask.
        BoundCase{"UnmappedStringGetAsksTheDaemonOnce", false, 1, 0, 0, VANTREL_ERR_FAILED,
                  [] {
                      Options o = options();
                      int err = 0;
                      g_free(cli_getCustomParam("root.Other.Name", &o, &err));
                      return err;
                  }},
        // Mappings not loaded, a mapped name: L, then the cache read: L + C.
        BoundCase{"MappedStringGetAsksTheDaemonThenTheCache", false, 2, 0, 0, VANTREL_ERR_FAILED,
                  [] {
                      Options o = options();
                      int err = 0;
                      g_free(cli_getCustomParam("root.Network.HostName", &o, &err));
                      return err;
                  }},
        // The same for a set with a sync asked for: L, then the cache write, which fails, so
        // that no sync follows (L + C of the stated L + 2 C).
        BoundCase{"MappedStringSetAsksTheDaemonThenTheCache", false, 2, 0, 0, VANTREL_ERR_FAILED,
                  [] {
                      Options o = options();
                      o.syncMode = 10;
                      int err = 0;
                      cli_setCustomParam("root.Network.HostName", "box", &o, &err);
                      return err;
                  }},
        // L's worst case: every one of the 2 x 30 connect attempts waits T for room in the
        // listen queue (the send time-out is set before each attempt), then pauses.
        BoundCase{"LegacyRequestFullListenQueue", true, 0, 2 * kConnectAttempts,
                  2 * kConnectAttempts, VANTREL_ERR_FAILED,
                  [] {
                      Options o = options();
                      int err = 0;
                      legacy_cli_sync(&o, &err);
                      return err;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
