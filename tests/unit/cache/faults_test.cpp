// The cache client in odd processes and against a stuck service: fork() with the connection
// open (and with another thread inside an exchange), a process started without descriptors 0 to
// 2, and a service stopped with SIGSTOP.
#include "cache/valstash_internal.h"

#include <vantrel/cache.h>

#include "harness/fake_cache_service.h"
#include "harness/fake_process.h"
#include "harness/glib_log_capture.h"
#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using vt::harness::FakeCacheService;
using vt::harness::GlibLogCapture;
using vt::harness::kLogLevelUser;
using vt::harness::run_in_child;
using namespace vt::harness::cachewire;
using std::chrono::steady_clock;

namespace {

constexpr guint32 kEchoType = 1;

// Every request answered with its own payload, so that each process can tell its replies from
// anybody else's.
std::string echo(const std::string& request)
{
    return message(kEchoType, request.substr(8));
}

// One exchange carrying text; the payload of the reply ("" on failure, with *code the error's).
std::string ask(const std::string& text, int* code = nullptr)
{
    GError* error = nullptr;
    GArray* reply = valstash_send_command(kEchoType, reinterpret_cast<const guint8*>(text.data()),
                                          static_cast<guint32>(text.size()), &error);
    if (code)
        *code = error ? error->code : 0;
    g_clear_error(&error);
    if (!reply)
        return {};
    std::string body(reply->data + 4, reply->len - 4); // after the type
    g_array_unref(reply);
    return body;
}

int socket_fd()
{
    return valstash_socket ? g_socket_get_fd(valstash_socket) : -1;
}

class CacheFaults : public ::testing::Test {
  protected:
    void SetUp() override { valstash_close_socket(); }
    void TearDown() override
    {
        valstash_set_reply_timeout_ms(0);
        valstash_close_socket();
    }
};

TEST_F(CacheFaults, ChildAfterForkConnectsOnItsOwnAndTheParentKeepsItsConnection)
{
    FakeCacheService service;
    service.serve_each_connection(echo);
    ASSERT_EQ(ask("parent first"), "parent first");
    const int parent_fd = socket_fd();
    ASSERT_GE(parent_fd, 3);

    const int child = run_in_child([] {
        if (ask("child only") != "child only")
            return 1;
        if (ask("child again") != "child again")
            return 2;
        return 0;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(service.connections(), 2);
    EXPECT_EQ(ask("parent second"), "parent second");
    EXPECT_EQ(socket_fd(), parent_fd);
    EXPECT_EQ(service.connections(), 2);
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(CacheFaults, ChildForkedWhileAnotherThreadIsInAnExchangeStartsWithTheMutexFree)
{
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    FakeCacheService service;
    service.serve_each_connection([&](const std::string& request) {
        if (request.substr(8) == "hold") {
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        }
        return echo(request);
    });
    std::string held;
    std::thread t([&] { held = ask("hold"); });
    ASSERT_TRUE(vt::harness::wait_until([&] { return service.request_count() != 0; },
                                        std::chrono::seconds(5),
                                        "the held request reaching the "
                                        "service"));
    ASSERT_EQ(service.request_count(), 1u); // the thread waits for its reply, mutex held

    const int child =
        run_in_child([] { return ask("child") == "child" ? 0 : 1; }, std::chrono::seconds(10));
    EXPECT_EQ(child, 0) << "128 + 14: the child hung on the connection's mutex";
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(held, "hold");
    EXPECT_EQ(service.connections(), 2);
}

TEST_F(CacheFaults, ProcessWithoutStdioKeepsTheSocketAboveDescriptorTwo)
{
    FakeCacheService service;
    service.serve_each_connection(echo);
    for (int closed : {1, 3}) { // stderr alone; stdin, stdout and stderr
        SCOPED_TRACE(closed);
        const size_t before = service.requests().size();
        const int child = run_in_child([&] {
            for (int fd = 2; fd > 2 - closed; --fd)
                close(fd);
            if (ask("one") != "one")
                return 1;
            if (socket_fd() < 3)
                return 2;
            // Output meant for stderr goes nowhere, least of all into the protocol.
            if (write(2, "stray\n", 6) != -1 || errno != EBADF)
                return 3;
            if (ask("two") != "two")
                return 4;
            return 0;
        });
        EXPECT_EQ(child, 0);
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before], message(kEchoType, "one"));
        EXPECT_EQ(requests[before + 1], message(kEchoType, "two"));
    }
    EXPECT_TRUE(service.mismatches().empty());
}

// A service that has stopped (as under SIGSTOP: its connections stay open, nothing is read or
// answered) until resumed. It lives in this process: a service forked from a test process that
// runs other threads may inherit a lock that one of them held and hang for good.
class StoppableService {
  public:
    StoppableService()
    {
        service_.serve_each_connection([this](const std::string& request) {
            std::unique_lock lock(mu_);
            resumed_.wait(lock, [this] { return !stopped_; });
            return echo(request);
        });
    }
    ~StoppableService() { resume(); }
    void stop()
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    void resume()
    {
        {
            std::lock_guard lock(mu_);
            stopped_ = false;
        }
        resumed_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable resumed_;
    bool stopped_ = false;
    FakeCacheService service_; // last: its threads are gone before the state they wait on
};

TEST_F(CacheFaults, StoppedServiceFailsTheRequestWithinTheTimeOutAndIsReachedAgainWhenResumed)
{
    StoppableService service;
    ASSERT_EQ(ask("before stop"), "before stop");
    valstash_set_reply_timeout_ms(300);

    service.stop();
    GlibLogCapture cap;
    const auto start = steady_clock::now();
    GError* error = nullptr;
    EXPECT_EQ(valstash_call_syncmethod(&error), 0);
    const auto elapsed = steady_clock::now() - start;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, g_quark_from_static_string("LegacyError"));
    EXPECT_EQ(error->code, 100);
    EXPECT_STREQ(error->message, "No reply from the configuration cache within 300 ms");
    g_clear_error(&error);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(cap.count(kLogLevelUser, "No reply from the configuration cache within 300 ms"), 1u);
    // Dropped: a late reply must not be taken for the next request's.
    EXPECT_EQ(valstash_socket, nullptr);

    service.resume();
    valstash_set_reply_timeout_ms(-1);
    EXPECT_EQ(ask("after resume"), "after resume");
}

// A service that takes connections and never reads from them: each new connection first sits in
// the listen queue (16 places) and takes what fits into the socket's buffers, then a send waits
// for room that never comes.
class NonReadingService {
  public:
    NonReadingService()
    {
        unlink(kValstashSocketPath);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kValstashSocketPath, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
    }
    ~NonReadingService()
    {
        close(fd_);
        unlink(kValstashSocketPath);
    }

  private:
    int fd_ = -1;
};

// One deadline for the whole request: a send that waits for room, the resend on a new connection
// and the wait for the reply all come out of the same reply time-out, so a request never takes
// longer than that, however long its message and however many connections the service's listen
// queue still takes.
TEST_F(CacheFaults, RequestTakesAtMostTheReplyTimeOutInAll)
{
    constexpr int kTimeoutMs = 400;
    struct Case {
        const char* what;
        size_t payload;
    };
    const Case cases[] = {
        {"a request that the socket takes whole", 64},
        {"a request larger than the socket's buffers", 2u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NonReadingService service;
        valstash_close_socket();
        valstash_set_reply_timeout_ms(kTimeoutMs);
        const std::string payload(c.payload, 'x');
        GError* error = nullptr;
        const auto start = steady_clock::now();
        GArray* reply =
            valstash_send_command(kEchoType, reinterpret_cast<const guint8*>(payload.data()),
                                  static_cast<guint32>(payload.size()), &error);
        const auto elapsed = steady_clock::now() - start;
        EXPECT_EQ(reply, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 100) << error->message;
        g_clear_error(&error);
        EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs - 20));
        // Scheduling slack only: one more time-out would be another 400 ms, and the old resend on
        // every connection the queue took cost 17 of them.
        EXPECT_LT(elapsed, std::chrono::milliseconds(kTimeoutMs + 350))
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
        // Nothing half sent is kept: the next request starts on a new connection.
        EXPECT_EQ(valstash_socket, nullptr);
    }
}

TEST(CacheReplyTimeOut, DefaultsToTwentyFiveSeconds)
{
    EXPECT_EQ(kValstashReplyTimeoutMs, 25000);
    valstash_set_reply_timeout_ms(10);
    EXPECT_EQ(valstash_reply_timeout_ms(), 10);
    valstash_set_reply_timeout_ms(-1);
    EXPECT_EQ(valstash_reply_timeout_ms(), 25000);
}

} // namespace
