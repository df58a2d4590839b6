// A byte-exact stand-in for the legacy parameter daemon, for what the real daemon cannot be made
// to do: it serves the legacy socket of the sandbox, checks every request against the bytes the
// test expects, and replays the answer bytes the test gives as they stand (well-formed frames,
// malformed, truncated or oversized ones). After an answer it may keep the connection, close it,
// or hold it open without ever answering.
//
// Requests are taken from the script in order, whatever the connection; once the script is used
// up, a handler (when set) answers the rest. A request that differs from the script, or arrives
// with neither script nor handler, is recorded as a problem and its connection closed unanswered.
#pragma once

#include "harness/sandbox.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::harness {

// Little-endian fields and frames of the legacy socket, for writing expected bytes in tests.
std::string le16(unsigned v);
// An answer frame: 3-byte total length (the length bytes included), status, body.
std::string legacy_answer(uint8_t status, std::string_view body = {});
// A frame with the given length field, whatever the payload really holds.
std::string legacy_raw_frame(uint32_t length_field, std::string_view payload);
// A 16-bit length and the bytes.
std::string str16(std::string_view s);
// "0a 1b ..." for messages.
std::string hex(std::string_view bytes);

class FakeLegacyDaemon {
  public:
    enum class Then {
        Keep,  // answer and keep the connection
        Close, // answer and close the connection
        Hang,  // write the answer bytes (maybe none) and then hold the connection, silent, until
               // release_hung() or the end of the fake
    };
    // request is the request's number (1 for the first request the fake receives).
    using Handler = std::function<std::string(const std::string& request, uint64_t number)>;

    // Starts listening on path after the given delay (0: before the constructor returns).
    explicit FakeLegacyDaemon(std::chrono::milliseconds listen_after = std::chrono::milliseconds(0),
                              std::string path = kLegacySocket);
    ~FakeLegacyDaemon();
    FakeLegacyDaemon(const FakeLegacyDaemon&) = delete;
    FakeLegacyDaemon& operator=(const FakeLegacyDaemon&) = delete;

    void expect(std::string request, std::string answer, Then then = Then::Keep);
    void set_handler(Handler handler);
    // Closes every connection held by Then::Hang.
    void release_hung();

    std::vector<std::string> requests() const; // every request received, in order
    std::vector<std::string> problems() const; // mismatches and unexpected requests
    size_t connections() const;                // connections accepted so far
    size_t open_connections() const;           // of those, not closed yet by the fake
    size_t pending() const;                    // scripted exchanges not yet used
    bool wait_requests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    struct Step {
        std::string request, answer;
        Then then;
    };
    void accept_loop(std::chrono::milliseconds listen_after);
    void serve(int fd);
    // Answers one request; false when the connection is to be closed.
    bool answer(int fd, const std::string& request);

    std::string path_;
    int listen_fd_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    uint64_t hang_generation_ = 0;
    std::deque<Step> script_;
    std::shared_ptr<const Handler> handler_;
    mutable int waiters_ = 0; // threads in wait_requests
    std::vector<std::string> requests_, problems_;
    std::vector<int> open_fds_;
    size_t connections_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace vt::harness
