// The legacy client in odd processes and against a stuck daemon: fork() with a connection open
// (and with another thread inside a request), a process started without descriptors 0 to 2, a
// daemon stopped with SIGSTOP, and identities that do not fit in the 16 bits of the wire.
#include "legacy_fixture.h"

#include "harness/fake_process.h"
#include "harness/timeouts.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

using namespace legacytest;
using std::chrono::steady_clock;
using vt::harness::ForkedFake;
using vt::harness::run_in_child;

namespace {

const std::string kSyncRequest = b({4, 0, 2, 0x0a});

// The answer to a get: the custom string value, in the encoding of data trees.
std::string string_answer(const std::string& value)
{
    const std::string element =
        le16(static_cast<unsigned>(12 + value.size())) + str16("string") + str16(value);
    return legacy_answer(0, str16(element));
}

// A daemon that answers every get with the name asked for, and every sync with success: each
// process can tell its own answers from anybody else's.
std::string echo(const std::string& request, uint64_t)
{
    if (request == kSyncRequest)
        return legacy_answer(0);
    constexpr size_t kNameAt = 13; // length, command, 3, 0, flags, uid, gid, quiet, name length
    if (request.size() < kNameAt || request[2] != 0)
        return legacy_answer(1);
    return string_answer(request.substr(kNameAt));
}

// The value legacy_cli_getCustomParam gives for name ("" on failure), its error code in *err.
std::string get(const char* name, Options* opt, int* err)
{
    char* v = legacy_cli_getCustomParam(name, opt, err);
    std::string s = v ? v : "";
    g_free(v);
    return s;
}

class LegacyFaults : public LegacyTest {
  protected:
    void TearDown() override
    {
        vt::legacy::testing::set_reply_timeout_ms(0);
        LegacyTest::TearDown();
    }
};

TEST_F(LegacyFaults, ChildAfterForkConnectsOnItsOwnAndTheParentKeepsItsConnection)
{
    FakeLegacyDaemon fake;
    fake.set_handler(echo);
    int err = 1;
    ASSERT_EQ(get("parent.First", &opt, &err), "parent.First");
    const int parent_fd = vt::legacy::testing::connection_fd();
    ASSERT_GE(parent_fd, 3);
    ASSERT_EQ(fake.connections(), 1u);

    const int child = run_in_child([&] {
        int e = 1;
        if (get("child.Only", &opt, &e) != "child.Only" || e != 0)
            return 1;
        if (get("child.Again", &opt, &e) != "child.Again" || e != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(child, 0);
    // The child opened one connection of its own, and its exit (which closed its copy of the
    // parent's) did not end the parent's.
    EXPECT_EQ(fake.connections(), 2u);
    err = 1;
    EXPECT_EQ(get("parent.Second", &opt, &err), "parent.Second");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vt::legacy::testing::connection_fd(), parent_fd);
    EXPECT_EQ(fake.connections(), 2u);
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 0u);
    for (const auto& p : fake.problems())
        ADD_FAILURE() << p;
}

TEST_F(LegacyFaults, ChildForkedWhileAnotherThreadIsInARequestStartsWithTheLockFree)
{
    FakeLegacyDaemon fake;
    fake.expect(kSyncRequest, "", Then::Hang); // the thread's request waits inside the lock
    fake.set_handler(echo);
    int thread_err = 1;
    std::thread t([&] { legacy_cli_sync(&opt, &thread_err); });
    ASSERT_TRUE(fake.wait_requests(1));
    ASSERT_EQ(pthread_mutex_trylock(&global_mutex), EBUSY);

    const int child = run_in_child(
        [&] {
            int e = 1;
            return get("child.Value", &opt, &e) == "child.Value" && e == 0 ? 0 : 1;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(child, 0) << "128 + 14: the child hung on the request lock";

    fake.release_hung(); // the thread's exchange ends; its resend is answered
    t.join();
    EXPECT_EQ(thread_err, 0);
    EXPECT_EQ(fake.connections(), 3u); // the thread's two, the child's one
    for (const auto& p : fake.problems())
        ADD_FAILURE() << p;
}

TEST_F(LegacyFaults, ProcessWithoutStdioKeepsTheSocketAboveDescriptorTwo)
{
    FakeLegacyDaemon fake;
    fake.set_handler(echo);
    for (int closed : {1, 3}) { // stderr alone; stdin, stdout and stderr
        SCOPED_TRACE(closed);
        const size_t before = fake.requests().size();
        const int child = run_in_child([&] {
            for (int fd = 2; fd > 2 - closed; --fd)
                close(fd);
            int e = 1;
            if (get("no.Stdio", &opt, &e) != "no.Stdio")
                return 1;
            const int fd = vt::legacy::testing::connection_fd();
            if (fd < 3 || doConnect(0) < 3)
                return 2;
            // Output meant for stderr goes nowhere, least of all into the protocol.
            if (write(2, "stray\n", 6) != -1 || errno != EBADF)
                return 3;
            if (get("no.Stdio2", &opt, &e) != "no.Stdio2" || e != 0)
                return 4;
            return 0;
        });
        EXPECT_EQ(child, 0);
        ASSERT_EQ(fake.requests().size(), before + 2);
        EXPECT_EQ(fake.requests()[before].substr(13), "no.Stdio");
        EXPECT_EQ(fake.requests()[before + 1].substr(13), "no.Stdio2");
    }
    for (const auto& p : fake.problems())
        ADD_FAILURE() << p;
}

TEST_F(LegacyFaults, StoppedDaemonFailsTheRequestWithinTheTimeOutAndIsReachedAgainWhenResumed)
{
    ForkedFake<FakeLegacyDaemon> daemon([](FakeLegacyDaemon& f) { f.set_handler(echo); });
    ASSERT_TRUE(daemon.ok());
    // The short time-out only while the daemon is stopped: a loaded host may take longer than
    // that to let a freshly forked daemon answer.
    int err = 1;
    ASSERT_EQ(get("before.Stop", &opt, &err), "before.Stop");
    vt::legacy::testing::set_reply_timeout_ms(300);

    daemon.stop();
    SyslogCapture::get().clear();
    // A client that waited for ever would hang the test: each call runs in a thread of its own
    // under the test's bound, and the daemon is let go when the call overstays it.
    const auto returns = [&](const std::function<void()>& call, const char* what) {
        auto done = std::async(std::launch::async, call);
        const auto bound = vt::harness::scaled(std::chrono::seconds(10));
        if (done.wait_for(bound) == std::future_status::ready)
            return true;
        ADD_FAILURE() << what << " to a stopped daemon did not return within " << bound.count()
                      << " ms: no reply time-out";
        daemon.resume();
        done.wait();
        return false;
    };
    err = 0;
    std::string value = "unset";
    const auto start = steady_clock::now();
    ASSERT_TRUE(returns([&] { value = get("while.Stopped", &opt, &err); }, "a get"));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(value, "");
    EXPECT_EQ(err, -1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(logged("No answer from vantrel within 300 ms", LOG_ERR), 1u);
    // No resend into a daemon that is stuck, and no connection left whose late answer would be
    // taken for the next request's.
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 0u);
    EXPECT_EQ(logged("Failed to send a request to vantrel", LOG_ERR), 0u);
    EXPECT_EQ(vt::legacy::testing::connection_fd(), -1);

    // Stopped before the request was read: a sync on a fresh connection times out the same way.
    err = 0;
    ASSERT_TRUE(returns([&] { legacy_cli_sync(&opt, &err); }, "a sync"));
    EXPECT_EQ(err, -1);
    EXPECT_EQ(logged("No answer from vantrel within 300 ms", LOG_ERR), 2u);

    daemon.resume();
    vt::legacy::testing::set_reply_timeout_ms(0);
    err = 1;
    EXPECT_EQ(get("after.Resume", &opt, &err), "after.Resume");
    EXPECT_EQ(err, 0);
}

TEST(LegacyReplyTimeOut, DefaultsToTwentyFiveSeconds)
{
    EXPECT_EQ(vt::legacy::kReplyTimeoutMs, 25000);
    vt::legacy::testing::set_reply_timeout_ms(10);
    EXPECT_EQ(vt::legacy::reply_timeout_ms(), 10);
    vt::legacy::testing::set_reply_timeout_ms(0);
    EXPECT_EQ(vt::legacy::reply_timeout_ms(), 25000);
}

// Every request that carries the caller's uid and gid, and one that carries neither.
struct IdCall {
    const char* name;
    bool carries_ids;
    std::function<void(Options*, int*)> call;
};

const std::vector<IdCall>& id_calls()
{
    static const std::vector<IdCall> calls = {
        {"get", true, [](Options* o, int* e) { g_free(legacy_cli_getCustomParam("a.b", o, e)); }},
        {"string set", true,
         [](Options* o, int* e) { legacy_cli_setCustomParam("a.b", "v", o, e); }},
        {"tree set", true,
         [](Options* o, int* e) {
             Data* d = legacy_drep_createData();
             legacy_drep_initializeScalar(d, SCALAR_CUSTOM, "string");
             legacy_drep_assignStringToCustom(d, "v", nullptr);
             legacy_cli_setComplexParam("a.b", d, o, e);
             legacy_drep_recursiveClearData(d);
         }},
        {"create", true,
         [](Options* o, int* e) { g_free(legacy_cli_createDynamicGroup("a.G", "a.T", o, e)); }},
        {"delete", true, [](Options* o, int* e) { legacy_cli_deleteGroup("a.G.I1", o, e); }},
        {"group file", true, [](Options* o, int* e) { legacy_cli_readGroupFile("/tmp/g", o, e); }},
        {"name/value list", true,
         [](Options* o, int* e) {
             legacy_cli_cleanupNameValueList(legacy_cli_getNameValueList("a", o, e));
         }},
        {"sync", false, [](Options* o, int* e) { legacy_cli_sync(o, e); }},
    };
    return calls;
}

TEST_F(LegacyTest, IdsBeyondSixteenBitsAreRefusedBeforeAnythingIsSent)
{
    struct Ids {
        unsigned uid, gid;
        bool fits;
    };
    const Ids rows[] = {
        {0xFFFF, 0xFFFF, true},    {0x10000, 0, false},  {0, 0x10000, false},
        {0x10000, 0x10000, false}, {UINT_MAX, 5, false}, {7, UINT_MAX, false},
    };
    FakeLegacyDaemon fake;
    fake.set_handler([](const std::string&, uint64_t) { return legacy_answer(3); });
    for (const auto& row : rows) {
        for (const auto& c : id_calls()) {
            SCOPED_TRACE(std::string(c.name) + " uid " + std::to_string(row.uid) + " gid " +
                         std::to_string(row.gid));
            SyslogCapture::get().clear();
            opt.uid = row.uid;
            opt.gid = row.gid;
            const size_t before = fake.requests().size();
            int err = 0;
            c.call(&opt, &err);
            const std::string warning = "uid " + std::to_string(row.uid) + " or gid " +
                                        std::to_string(row.gid) +
                                        " does not fit in the 16 bits of a request: refused.";
            if (row.fits || !c.carries_ids) {
                ASSERT_TRUE(fake.wait_requests(before + 1));
                EXPECT_EQ(logged(warning, LOG_WARNING), 0u);
                if (c.carries_ids) {
                    EXPECT_NE(fake.requests().back().find(b({0xff, 0xff, 0xff, 0xff})),
                              std::string::npos);
                }
            } else {
                EXPECT_EQ(err, -1);
                EXPECT_EQ(logged(warning, LOG_WARNING), 1u);
                SyslogCapture::get().sync();
                EXPECT_EQ(fake.requests().size(), before); // nothing went out
            }
        }
    }
    for (const auto& p : fake.problems())
        ADD_FAILURE() << p;
}

} // namespace
