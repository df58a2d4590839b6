// Logged-in sessions and the brake on bad logins, kept by the front.
//
// A token is 32 bytes from the kernel's random source, given out as hex. The table keeps only
// the token's SHA-256 and finds a session by it; the stored digest is then compared in constant
// time. A session ends after idle_seconds without a request, on logout, or when the table is
// full and it is the one idle longest (max_sessions bounds the table).
//
// Bad logins are counted per client address: each one after the first is answered only after a
// delay that doubles (250 ms, 500 ms, ... at most 2 s); from max_failures within the window on,
// every login from that address is refused with 429 until the window has passed, whatever the
// password.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vt::httpd {

struct Session {
    std::string user;
    unsigned uid = 0;
    unsigned gid = 0;
};

class Sessions {
  public:
    using Clock = std::chrono::steady_clock;
    Sessions(unsigned idle_seconds, size_t max_sessions) : idle_(idle_seconds), max_(max_sessions)
    {
    }
    // A new session: its token (empty when no random bytes could be had).
    std::string open(const Session& s);
    // The session of token, its idle time restarted; nothing when unknown or expired.
    std::optional<Session> use(const std::string& token);
    void close(const std::string& token);
    unsigned idle_seconds() const { return idle_; }

  private:
    struct Entry {
        Session session;
        std::string digest;
        Clock::time_point last;
    };
    void expire(Clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Entry> by_digest_;
    unsigned idle_;
    size_t max_;
};

class LoginBrake {
  public:
    using Clock = std::chrono::steady_clock;
    LoginBrake(unsigned max_failures, unsigned window_seconds)
        : max_(max_failures), window_(window_seconds)
    {
    }
    // Seconds to wait before address may try again (0: it may try now).
    unsigned blocked_for(const std::string& address);
    // A failed login from address: how long to hold its answer back.
    std::chrono::milliseconds failed(const std::string& address);
    void succeeded(const std::string& address);

  private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point first;
    };
    std::mutex mutex_;
    std::map<std::string, Record> records_;
    unsigned max_;
    unsigned window_;
};

// Constant-time comparison of two byte strings of the same length (false for other lengths).
bool equal_secret(const std::string& a, const std::string& b);

} // namespace vt::httpd
