// The retry policies in real time: an absent daemon (two rounds of 30 connect attempts, one
// second apart) and a read that keeps failing (20 half-second pauses). About 70 s in all; the
// program carries the label "slow" so that it can be left out while iterating (-LE slow).
#include "legacy_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace legacytest;
using std::chrono::steady_clock;

namespace {

TEST_F(LegacyTest, AbsentDaemonFailsAfterAboutAMinute)
{
    const auto start = steady_clock::now();
    int err = 0;
    legacy_cli_sync(&opt, &err);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(err, -1);
    EXPECT_GE(elapsed, std::chrono::seconds(59));
    EXPECT_LT(elapsed, std::chrono::seconds(75));
    EXPECT_EQ(logged("Retrying sending a request to vantrel", LOG_INFO), 1u);
    EXPECT_EQ(logged("Failed to send a request to vantrel", LOG_ERR), 1u);
    EXPECT_EQ(vt::legacy::testing::connection_fd(), -1);
}

TEST_F(LegacyTest, FailingReadPausesHalfASecondPerRetry)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    ASSERT_EQ(fcntl(sp[0], F_SETFL, O_NONBLOCK), 0);
    unsigned char buf[1];
    const auto start = steady_clock::now();
    EXPECT_EQ(readBytesFromFd(sp[0], buf, 1), -1);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    EXPECT_TRUE(SyslogCapture::get().wait_for(
        "Failed to read from file. Resource temporarily unavailable", LOG_ERR));
    close(sp[0]);
    close(sp[1]);
}

} // namespace
