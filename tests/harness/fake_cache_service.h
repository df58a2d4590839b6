// A byte-exact stand-in for the configuration cache service, for what the real service cannot
// be made to do on demand: answer with crafted, split, oversized or malformed replies, close or
// restart between requests. It listens on the cache socket of the sandbox and serves one
// connection at a time from a thread of the test process.
//
// Each expected exchange names the request's exact bytes (or accepts any one message), the
// reply as pieces that are written one by one with a short pause between them (so the client
// receives them separately), and what the service does next. A request that arrives when
// nothing is expected is recorded and its connection closed without a reply.
#pragma once

#include "harness/sandbox.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::harness {

// The cache protocol's byte forms, written out independently of the library.
namespace cachewire {
std::string le32(uint32_t v);
// [L][tag][text, NUL]
std::string text_item(uint32_t tag, const std::string& text);
// [4][tag][value]
std::string int_item(uint32_t tag, int32_t value);
// [S][type string, NUL][serialised value]; takes the floating reference of value.
std::string value_block(GVariant* value);
std::string value_item(uint32_t tag, GVariant* value);
// [payload length + 8][type][payload]
std::string message(uint32_t type, const std::string& payload);
// A reply carrying an "ay" value: the text and its NUL.
std::string text_reply(uint32_t type, const std::string& text);
// A reply of type 9 carrying "(is)".
std::string error_reply(int32_t code, const std::string& text);
// "3f 00 00 00 ..." and back.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);
} // namespace cachewire

struct CacheExchange {
    enum class Then {
        Keep,    // keep the connection for the next request
        Close,   // close this connection, keep listening
        Restart, // close this connection and the listening socket, then listen anew
        Stop,    // close everything and remove the socket: the service is gone
    };
    std::string request;            // the exact bytes expected
    bool any_request = false;       // accept any one message instead
    std::vector<std::string> reply; // pieces, written in order; none: no reply at all
    Then then = Then::Keep;
};

class FakeCacheService {
  public:
    explicit FakeCacheService(std::string path = kCacheSocket);
    ~FakeCacheService();
    FakeCacheService(const FakeCacheService&) = delete;
    FakeCacheService& operator=(const FakeCacheService&) = delete;

    // Queues an exchange; exchanges are served in the order queued, across connections.
    void expect(CacheExchange exchange);
    void expect(std::string request, std::vector<std::string> reply,
                CacheExchange::Then then = CacheExchange::Then::Keep);
    // From now on answers every request with reply, without pauses (benchmarks). A request
    // other than request is recorded as a mismatch and still answered.
    void answer_always(std::string request, std::string reply);
    // From now on every new connection is served in a thread of its own, for clients that hold
    // several at once (a process and its forked child): each request is recorded and answered
    // with what handler returns for it; the queue is not used.
    using Handler = std::function<std::string(const std::string& request)>;
    void serve_each_connection(Handler handler);

    // Waits until every queued exchange and what follows it (close, restart) is done.
    bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Every request received, whole, oldest first (in answer_always mode only counted).
    std::vector<std::string> requests() const;
    size_t request_count() const;
    // Descriptions of requests that differed from what was expected or were not expected.
    std::vector<std::string> mismatches() const;
    // Connections accepted so far.
    int connections() const;
    bool listening() const;

  private:
    bool open_listener();
    void close_listener();
    void loop();
    void serve(int fd);
    bool read_message(int fd, std::string& buffered, std::string& message);
    void serve_with_handler(int fd, std::shared_ptr<const Handler> handler);

    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<CacheExchange> queue_;
    std::atomic<bool> always_{false};
    std::string always_request_, always_reply_;
    bool busy_ = false;
    bool stopping_ = false;
    int conn_fd_ = -1;
    int connections_ = 0;
    CacheExchange::Then pending_ = CacheExchange::Then::Keep;
    std::vector<std::string> requests_;
    std::atomic<size_t> request_count_{0};
    std::vector<std::string> mismatches_;
    std::shared_ptr<const Handler> handler_;
    std::vector<int> handler_fds_; // connections open in handler threads
    std::vector<std::thread> handler_threads_;
};

} // namespace vt::harness
