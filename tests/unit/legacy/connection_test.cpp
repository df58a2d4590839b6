// The shared part of every legacy request: options, layouts, the lock, connecting, the one
// resend, answer framing and the descriptor loops.
#include "legacy_fixture.h"

#include "harness/timeouts.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace legacytest;
using std::chrono::steady_clock;

namespace {

// After pinning the record layouts, the tests send requests through legacy_cli_sync to a scripted
// fake daemon: expect() queues the bytes that should arrive and the reply to give. A request
// reuses the open connection; if the exchange fails it is sent once more on a new connection, and
// a second failure stores -1. Connection counts, log lines and counted pauses show which of these
// paths was taken. The last tests call the read and write loops directly on socket pairs and a
// pipe. Pause counts and captured logs accumulate, so a test that measures twice resets them in
// between.
TEST(LegacyLayout, RecordsArePinned)
{
    // Twelve four-byte fields follow one another without padding: the last starts at 44 and 44 + 4
    // = 48. Inserting, widening or moving a field shifts the offsets, and a caller built with the
    // old layout would then read the wrong fields.
    EXPECT_EQ(sizeof(Options), 48u);
    EXPECT_EQ(offsetof(Options, port), 0u);
    EXPECT_EQ(offsetof(Options, syncMode), 4u);
    EXPECT_EQ(offsetof(Options, instance), 8u);
    EXPECT_EQ(offsetof(Options, daemonFlags), 12u);
    EXPECT_EQ(offsetof(Options, createKind), 16u);
    EXPECT_EQ(offsetof(Options, uid), 20u);
    EXPECT_EQ(offsetof(Options, gid), 24u);
    EXPECT_EQ(offsetof(Options, quiet), 28u);
    EXPECT_EQ(offsetof(Options, reserved), 32u);
    EXPECT_EQ(offsetof(Options, marker), 36u);
    EXPECT_EQ(offsetof(Options, namesOnly), 40u);
    EXPECT_EQ(offsetof(Options, legacyOnly), 44u);

    // Offsets are given in pointer widths so that one list serves both data models. With p = 8,
    // index is at 56, listKind at 60, iter at 64 and the size is 72; with p = 4 they are 28, 32,
    // 36 and 40. atEnd fills a whole pointer slot, since group starts at 6 * p.
    constexpr size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(GroupContext, paramName), 0u);
    EXPECT_EQ(offsetof(GroupContext, paramShortName), p);
    EXPECT_EQ(offsetof(GroupContext, paramExtra), 2 * p);
    EXPECT_EQ(offsetof(GroupContext, childName), 3 * p);
    EXPECT_EQ(offsetof(GroupContext, childShortName), 4 * p);
    EXPECT_EQ(offsetof(GroupContext, atEnd), 5 * p);
    EXPECT_EQ(offsetof(GroupContext, group), 6 * p);
    EXPECT_EQ(offsetof(GroupContext, index), 7 * p);
    EXPECT_EQ(offsetof(GroupContext, listKind), 7 * p + 4);
    // The two ints take a word of LP64 but two of ILP32.
    EXPECT_EQ(offsetof(GroupContext, iter), 7 * p + 8);
    EXPECT_EQ(sizeof(GroupContext), 8 * p + 8);

    EXPECT_EQ(offsetof(NameValueList, cursor), 0u);
    EXPECT_EQ(offsetof(NameValueList, buffer), p);
    EXPECT_EQ(sizeof(NameValueList), 2 * p);
    EXPECT_EQ(defaultPort, 50011);
}

TEST(LegacyOptions, ResetOnGarbageSetsEveryFieldButReserved)
{
    Options o;
    // With this fill, a four-byte field that the reset skips keeps 0xa5a5a5a5, which matches none
    // of the expected constants. The value of reserved is saved first because it has to come
    // through unchanged.
    std::memset(&o, 0xa5, sizeof o);
    const int reserved = o.reserved;
    legacy_cli_resetOptions(&o);
    EXPECT_EQ(o.port, 50011);
    EXPECT_EQ(o.syncMode, 0);
    EXPECT_EQ(o.instance, -1);
    EXPECT_EQ(o.daemonFlags, 0);
    EXPECT_EQ(o.createKind, 1);
    EXPECT_EQ(o.uid, geteuid());
    EXPECT_EQ(o.gid, getegid());
    EXPECT_EQ(o.quiet, 0);
    EXPECT_EQ(o.reserved, reserved);
    EXPECT_EQ(o.marker, 48879);
    EXPECT_EQ(o.namesOnly, 0);
    EXPECT_EQ(o.legacyOnly, 0);
}

TEST(LegacyLock, IsRecursiveAndUnlockFailuresAreLogged)
{
    ASSERT_EQ(pthread_mutex_lock(&global_mutex), 0);
    ASSERT_EQ(pthread_mutex_lock(&global_mutex), 0); // recursive: no deadlock
    Options o;
    legacy_cli_resetOptions(&o); // a request taking it a third time
    EXPECT_EQ(pthread_mutex_unlock(&global_mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&global_mutex), 0);

    SyslogCapture::get().clear();
    {
        // The lock object takes the mutex once and gives it back in its destructor. The extra
        // unlock brings the count to zero, so the destructor's unlock fails with EPERM. The inner
        // scope makes that happen before the log is searched.
        vt::legacy::RequestLock lock;
        // Something released the lock behind the request's back: its own unlock then fails.
        ASSERT_EQ(pthread_mutex_unlock(&global_mutex), 0);
    }
    EXPECT_TRUE(SyslogCapture::get().wait_for("EPERM from unlock!", LOG_ERR));
    // EINVAL is passed in directly to reach the branch for other errors; its value on Linux is the
    // 22 in the expected text.
    vt::legacy::report_unlock_failure(EINVAL);
    EXPECT_TRUE(SyslogCapture::get().wait_for("Other error from unlock (22)!", LOG_ERR));
}

TEST_F(LegacyTest, LockIsHeldForTheWholeRequestAndASilentDaemonCostsOneResend)
{
    FakeLegacyDaemon fake;
    const std::string sync = b({4, 0, 2, kSync});
    fake.expect(sync, "", Then::Hang); // accepts, never answers
    fake.expect(sync, legacy_answer(0));

    int err = 1;
    // The request needs a thread of its own: the mutex is recursive, so a trylock from the thread
    // that holds it would succeed and prove nothing.
    std::thread t([&] { legacy_cli_sync(&opt, &err); });
    // Waiting until the daemon has the request ensures that the other thread already holds the
    // lock; without this the trylock could come first and succeed.
    ASSERT_TRUE(fake.wait_requests(1));
    // The request is in flight: nobody else gets the lock.
    EXPECT_EQ(pthread_mutex_trylock(&global_mutex), EBUSY);
    fake.release_hung(); // the connection closes without an answer
    t.join();
    EXPECT_EQ(err, 0);
    // The hung exchange used the first connection and the resend the second. The lock was held
    // across both, and the trylock below shows it is free once the call has returned.
    EXPECT_EQ(fake.connections(), 2u);
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 1u);
    ASSERT_EQ(pthread_mutex_trylock(&global_mutex), 0);
    pthread_mutex_unlock(&global_mutex);
    expect_clean(fake);
}

TEST_F(LegacyTest, ConnectionIsKeptAcrossRequests)
{
    FakeLegacyDaemon fake;
    const std::string sync = b({4, 0, 2, kSync});
    for (int i = 0; i < 3; ++i)
        fake.expect(sync, legacy_answer(0));
    for (int i = 0; i < 3; ++i) {
        int err = 1;
        legacy_cli_sync(&opt, &err);
        EXPECT_EQ(err, 0);
    }
    // Three answered requests on one connection: a good answer leaves the descriptor open for the
    // next call.
    EXPECT_EQ(fake.connections(), 1u);
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 0u);
    expect_clean(fake);
}

TEST_F(LegacyTest, DaemonThatClosesAfterAnsweringIsReachedAgainOnANewConnection)
{
    FakeLegacyDaemon fake;
    const std::string sync = b({4, 0, 2, kSync});
    fake.expect(sync, legacy_answer(0), Then::Close);
    fake.expect(sync, legacy_answer(0));
    int err = 1;
    legacy_cli_sync(&opt, &err);
    ASSERT_EQ(err, 0);
    // Once the fake has closed its end, the next write meets a closed connection; the process
    // must survive that write (no broken-pipe signal) and resend.
    ASSERT_TRUE(vt::harness::wait_until([&] { return fake.open_connections() == 0; },
                                        std::chrono::seconds(5),
                                        "the fake daemon closing the connection"));
    err = 1;
    legacy_cli_sync(&opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fake.connections(), 2u);
    // The new connection counts as the one resend of the second call. Because that resend is
    // answered, the failure line is not logged and the caller sees plain success.
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 1u);
    EXPECT_EQ(logged("Failed to send a request to vantrel", LOG_ERR), 0u);
    expect_clean(fake);
}

// Frames that are no answer: a length field without room for the status byte, a frame cut short
// by the end of the stream, a length field far larger than what follows. Each fails the exchange;
// the request is resent once on a new connection.
struct BadFrame {
    // This becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    std::string frame;
};

// LegacyTest already brings in the GoogleTest base class, so the parameter is added through
// WithParamInterface; TestWithParam would bring in that base a second time.
class LegacyBadFrame : public LegacyTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(LegacyBadFrame, FailsTheExchangeAndIsResentOnce)
{
    const std::string sync = b({4, 0, 2, kSync});
    {
        // The resend gets a good answer.
        FakeLegacyDaemon fake;
        fake.expect(sync, GetParam().frame, Then::Close);
        fake.expect(sync, legacy_answer(0));
        int err = 1;
        legacy_cli_sync(&opt, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(fake.connections(), 2u);
        EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 1u);
        expect_clean(fake);
    }
    // The first block ends with a good answer, so the client still keeps that connection although
    // its fake is gone. Left in place, it would fail the next request's first send and use up the
    // resend before both bad frames were served.
    vt::legacy::testing::drop_connection();
    // The first block logged one retry line; without clearing, the count below would be 2.
    SyslogCapture::get().clear();
    {
        // Both exchanges fail: no answer, -1, never a third send.
        FakeLegacyDaemon fake;
        fake.expect(sync, GetParam().frame, Then::Close);
        fake.expect(sync, GetParam().frame, Then::Close);
        int err = 0;
        legacy_cli_sync(&opt, &err);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(fake.requests().size(), 2u);
        EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 1u);
        EXPECT_EQ(logged("Failed to send a request to vantrel", LOG_ERR), 1u);
        // After the second failure no connection is kept, so the next request starts by
        // connecting.
        EXPECT_EQ(vt::legacy::testing::connection_fd(), -1);
        expect_clean(fake);
    }
}

// The length field takes three bytes and counts itself, so the smallest answer is 3 + 1 status
// byte = 4, and lengths 0 to 3 are refused. Truncated announces 10, which leaves 7 bytes after the
// field, but 3 follow. Oversized announces 16777215 and 4 follow. HeaderCut ends after two of the
// three length bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, LegacyBadFrame,
    ::testing::Values(BadFrame{"LengthZero", legacy_raw_frame(0, "")},
                      BadFrame{"LengthOne", legacy_raw_frame(1, "")},
                      BadFrame{"LengthTwo", legacy_raw_frame(2, "")},
                      BadFrame{"LengthThreeNoStatus", legacy_raw_frame(3, b({0}))},
                      BadFrame{"Truncated", legacy_raw_frame(10, b({0, 1, 2}))},
                      BadFrame{"Oversized", legacy_raw_frame(0xffffff, b({0, 0, 0, 0}))},
                      BadFrame{"HeaderCut", b({8, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyTest, FrameOfLengthFourCarriesJustTheStatus)
{
    FakeLegacyDaemon fake;
    fake.expect(b({4, 0, 2, kSync}), b({4, 0, 0, 0}));
    fake.expect(b({4, 0, 2, kSync}), b({4, 0, 0, 3}));
    int err = 1;
    legacy_cli_sync(&opt, &err);
    EXPECT_EQ(err, 0);
    legacy_cli_sync(&opt, &err);
    // The daemon's status 3 is not handed on as it is: the caller gets -1. A refusal is still a
    // complete answer, so nothing is resent and the connection stays in use, as the count of 1
    // shows.
    EXPECT_EQ(err, -1);
    EXPECT_EQ(fake.connections(), 1u);
    expect_clean(fake);
}

TEST_F(LegacyTest, AbsentDaemonCostsTwoRoundsOfThirtyConnectAttempts)
{
    vt::legacy::testing::set_pause(PauseCounter::record);
    int err = 0;
    legacy_cli_sync(&opt, &err);
    EXPECT_EQ(err, -1);
    // Two rounds of 30 attempts with a pause after each, the last included, make 60. At 1000000
    // microseconds apiece that would be a minute of real waiting, which is why the pause is
    // replaced by a counter.
    EXPECT_EQ(PauseCounter::count.load(), 60);
    EXPECT_TRUE(PauseCounter::all_same.load());
    EXPECT_EQ(PauseCounter::last_usec.load(), 1000000u);
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 1u);
    EXPECT_EQ(logged("Failed to send a request to vantrel", LOG_ERR), 1u);

    // Without the reset, the 30 pauses of the next call would be added to the 60 already counted.
    PauseCounter::reset();
    // Called directly, doConnect makes a single round of 30; the second round above comes from
    // resending the request.
    EXPECT_EQ(doConnect(0), -1);
    EXPECT_EQ(PauseCounter::count.load(), 30);
}

TEST_F(LegacyTest, DaemonThatAppearsAfterTwoSecondsIsReached)
{
    FakeLegacyDaemon fake(std::chrono::milliseconds(2000));
    fake.expect(b({4, 0, 2, kSync}), legacy_answer(0));
    const auto start = steady_clock::now();
    int err = 1;
    legacy_cli_sync(&opt, &err);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(err, 0);
    // The pauses are real in this test. The lower bound leaves 100 ms for the fake's delay having
    // begun before the clock was started; the upper one leaves room for a slow machine. The
    // connect succeeds within the first round of 30, so no retry is logged.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 0u);
    expect_clean(fake);
}

TEST_F(LegacyTest, DoConnectReachesTheDaemonSocket)
{
    FakeLegacyDaemon fake;
    int fd = doConnect(12345); // the port is not used
    ASSERT_GE(fd, 0);
    const std::string req = b({4, 0, 2, 9});
    fake.expect(req, legacy_answer(0, "xy"));
    ASSERT_EQ(writeBytesToFd(fd, reinterpret_cast<const unsigned char*>(req.data()), 4, 1), 0);
    // Six bytes are the whole answer: three of length, one of status and the two of "xy".
    unsigned char ans[6];
    ASSERT_EQ(readBytesFromFd(fd, ans, 6), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ans), 6), legacy_answer(0, "xy"));
    close(fd);
    expect_clean(fake);
}

// ---- descriptor loops

struct SocketPair {
    // -1 marks an end that is already closed. A test that closes an end itself has to store -1
    // here, or the destructor would close that number again, perhaps after it was reused for
    // another file.
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

TEST_F(LegacyTest, ReadOfNothingReturnsAtOnceAndEndOfStreamFailsSilently)
{
    unsigned char buf[8];
    // The invalid descriptor shows that a length of zero or less returns success before the
    // descriptor is used.
    EXPECT_EQ(readBytesFromFd(-1, buf, 0), 0);
    EXPECT_EQ(readBytesFromFd(-1, buf, -5), 0);
    EXPECT_EQ(writeBytesToFd(-1, buf, 0, 1), 0);

    SocketPair sp;
    ASSERT_EQ(write(sp.fd[1], "abc", 3), 3);
    close(sp.fd[1]);
    sp.fd[1] = -1;
    // A stream that ends early is a failure even though three bytes were read: the result is 0 for
    // the full length or -1, not a byte count.
    EXPECT_EQ(readBytesFromFd(sp.fd[0], buf, 8), -1); // three bytes, then the end
    SyslogCapture::get().sync();
    EXPECT_TRUE(SyslogCapture::get().entries().empty());
}

TEST_F(LegacyTest, ReadCollectsPiecesUntilComplete)
{
    SocketPair sp;
    std::thread writer([&] {
        for (const char* piece : {"he", "llo", " wor", "ld"}) {
            ASSERT_GT(write(sp.fd[1], piece, std::strlen(piece)), 0);
            // The pause keeps the pieces apart so that the reader tends to get them in separate
            // reads: 2 + 3 + 4 + 2 = 11 bytes.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    unsigned char buf[11];
    EXPECT_EQ(readBytesFromFd(sp.fd[0], buf, 11), 0);
    writer.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 11), "hello world");
}

TEST_F(LegacyTest, ReadThatFailsTwentyOneTimesGivesUpAfterTwentyPauses)
{
    vt::legacy::testing::set_pause(PauseCounter::record);
    SocketPair sp;
    ASSERT_EQ(fcntl(sp.fd[0], F_SETFL, O_NONBLOCK), 0); // every read fails with EAGAIN
    unsigned char buf[4];
    EXPECT_EQ(readBytesFromFd(sp.fd[0], buf, 4), -1);
    // The first 20 failures are each followed by a pause and the 21st ends the call without one.
    // The other end stays open and silent, so the reads fail with EAGAIN instead of meeting the
    // end of the stream.
    EXPECT_EQ(PauseCounter::count.load(), 20);
    EXPECT_EQ(PauseCounter::last_usec.load(), 500000u);
    EXPECT_TRUE(PauseCounter::all_same.load());
    EXPECT_EQ(logged("Failed to read from file. " + std::string(std::strerror(EAGAIN)), LOG_ERR),
              1u);
}

// The pause of the 3rd retry makes data arrive: the read completes, and the budget spent so far
// is not renewed for the rest of the call.
int feed_fd = -1;
// The function takes nothing but the pause length, so it finds the socket in feed_fd, which has to
// be set before the read starts. It records first, so the count is 3 during the third pause, and
// comparing for equality feeds the data once.
void feed_on_third_pause(unsigned usec)
{
    PauseCounter::record(usec);
    if (PauseCounter::count.load() == 3) {
        ASSERT_EQ(write(feed_fd, "ab", 2), 2);
    }
}

TEST_F(LegacyTest, ReadRecoversWhenARetrySucceedsAndKeepsItsSpentBudget)
{
    vt::legacy::testing::set_pause(feed_on_third_pause);
    SocketPair sp;
    feed_fd = sp.fd[1];
    ASSERT_EQ(fcntl(sp.fd[0], F_SETFL, O_NONBLOCK), 0);
    unsigned char buf[4];
    // Two bytes arrive after three retries; the remaining two never do: 17 more retries.
    EXPECT_EQ(readBytesFromFd(sp.fd[0], buf, 4), -1);
    // 3 retries before the two bytes and 17 after them make 20. A budget renewed by the successful
    // read would give 3 + 20 = 23.
    EXPECT_EQ(PauseCounter::count.load(), 20);
    // The bytes read before the failure stay in the buffer although the call returns -1.
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'b');

    PauseCounter::reset();
    ASSERT_EQ(write(sp.fd[1], "cd", 2), 2);
    EXPECT_EQ(readBytesFromFd(sp.fd[0], buf, 2), 0); // data at hand: no retry at all
    EXPECT_EQ(PauseCounter::count.load(), 0);
}

TEST_F(LegacyTest, FailedWriteIsLoggedAtThePriorityLoudChooses)
{
    const std::string msg = "Failed to write to file. " + std::string(std::strerror(EPIPE));
    // A fresh pair for each value gives both writes a closed peer, so both fail with EPIPE. The
    // counts after the loop then expect one line at LOG_WARNING for 1 and one at LOG_INFO for 0.
    for (int loud : {1, 0}) {
        SocketPair sp;
        close(sp.fd[1]);
        sp.fd[1] = -1;
        const unsigned char data[3] = {1, 2, 3};
        EXPECT_EQ(writeBytesToFd(sp.fd[0], data, 3, loud), -1); // and no broken-pipe signal
    }
    EXPECT_EQ(logged(msg, LOG_WARNING), 1u);
    EXPECT_EQ(logged(msg, LOG_INFO), 1u);

    // Not a socket: a pipe works the same way.
    int p[2];
    // Socket calls such as send() fail on a pipe with ENOTSOCK, so this shows that the loops also
    // serve descriptors that are not sockets. Three bytes fit into the pipe's buffer, which lets
    // one thread write and then read.
    ASSERT_EQ(pipe(p), 0);
    const unsigned char data[3] = {7, 8, 9};
    EXPECT_EQ(writeBytesToFd(p[1], data, 3, 1), 0);
    unsigned char back[3];
    EXPECT_EQ(readBytesFromFd(p[0], back, 3), 0);
    EXPECT_EQ(std::memcmp(back, data, 3), 0);
    close(p[0]);
    close(p[1]);
}

} // namespace
