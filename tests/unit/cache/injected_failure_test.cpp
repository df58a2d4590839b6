// Failures a real peer cannot be made to produce on demand: a send that fails on a connection
// just made, a send that stops halfway, a close that fails. The C library's send and close are
// wrapped for this program only; the wrappers pass everything through unless a test arms them.
#include "cache/valstash_internal.h"

#include <vantrel/cache.h>

#include "harness/fake_cache_service.h"
#include "harness/glib_log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

using vt::harness::FakeCacheService;
using vt::harness::GlibLogCapture;
using vt::harness::kLogLevelUser;
using namespace vt::harness::cachewire;

namespace {

// Each armed send either fails with EPIPE (-1) or hands over at most that many bytes.
std::atomic<int> g_failing_sends{0};
std::atomic<int> g_partial_send{0};
std::atomic<int> g_failing_close_fd{-1};

} // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags)
{
    using Fn = ssize_t (*)(int, const void*, size_t, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "send"));
    if (int n = g_partial_send.exchange(0); n > 0 && len > static_cast<size_t>(n))
        len = static_cast<size_t>(n);
    else if (g_failing_sends.load() > 0) {
        --g_failing_sends;
        errno = EPIPE;
        return -1;
    }
    return real(fd, buf, len, flags);
}

extern "C" int close(int fd)
{
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "close"));
    int expected = fd;
    if (fd >= 0 && g_failing_close_fd.compare_exchange_strong(expected, -1)) {
        real(fd);
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace {

const std::string kSync = unhex("08 00 00 00 08 00 00 00");

class InjectedFailure : public ::testing::Test {
  protected:
    void SetUp() override { valstash_close_socket(); }
    void TearDown() override
    {
        g_failing_sends = 0;
        g_partial_send = 0;
        g_failing_close_fd = -1;
        valstash_close_socket();
    }
};

TEST_F(InjectedFailure, ASendThatFailsAgainOnTheFreshConnectionFailsTheRequest)
{
    FakeCacheService service;
    g_failing_sends = 2; // on the first connection, then on the one made to recover
    GError* error = nullptr;
    EXPECT_EQ(valstash_call_syncmethod(&error), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, g_quark_from_static_string("LegacyError"));
    EXPECT_EQ(error->code, 100);
    EXPECT_THAT(error->message, testing::StartsWith("Failed to send on socket: "));
    EXPECT_THAT(error->message, testing::HasSubstr("Broken pipe"));
    g_error_free(error);
    EXPECT_TRUE(service.requests().empty());

    // One failure only: recovered on a new connection, the caller sees nothing of it.
    service.expect(kSync, {kSync});
    g_failing_sends = 1;
    GError* none = nullptr;
    EXPECT_EQ(valstash_call_syncmethod(&none), 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(service.wait_done());
    EXPECT_THAT(service.mismatches(), testing::IsEmpty());
}

TEST_F(InjectedFailure, AFailureAfterPartOfTheMessageWentOutStartsItAgainOnANewConnection)
{
    FakeCacheService service;
    const std::string request = message(1, text_item(2, "a.b"));
    service.expect(request, {text_reply(1, "ok")});
    // The first send hands over 5 bytes, the next one fails: the whole message goes out again.
    g_partial_send = 5;
    g_failing_sends = 1;
    const std::string payload = text_item(2, "a.b");
    GError* error = nullptr;
    GArray* reply = valstash_send_command(1, reinterpret_cast<const guint8*>(payload.data()),
                                          static_cast<guint32>(payload.size()), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_EQ(std::string(reply->data, reply->len), text_reply(1, "ok").substr(4));
    g_array_unref(reply);
    EXPECT_TRUE(service.wait_done());
    EXPECT_EQ(service.connections(), 2);
    EXPECT_THAT(service.requests(), testing::ElementsAre(request));
}

TEST_F(InjectedFailure, AFailedCloseIsLoggedAndTheConnectionDroppedAnyway)
{
    FakeCacheService service;
    service.expect(kSync, {kSync});
    GError* error = nullptr;
    ASSERT_EQ(valstash_call_syncmethod(&error), 1);
    ASSERT_NE(valstash_socket, nullptr);
    g_failing_close_fd = g_socket_get_fd(valstash_socket);
    GlibLogCapture cap;
    valstash_close_socket();
    EXPECT_EQ(valstash_socket, nullptr);
    ASSERT_EQ(cap.entries().size(), 1u);
    EXPECT_EQ(cap.entries()[0].level, kLogLevelUser);
    EXPECT_THAT(cap.entries()[0].message, testing::StartsWith("Failed to close valstash socket: "));
    EXPECT_THAT(cap.entries()[0].message, testing::HasSubstr("Input/output error"));
}

} // namespace
