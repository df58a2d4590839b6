// Sessions and the login brake (sessions.h).
#include "sessions.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>

namespace vt::httpd {

namespace {

// Keeps login sessions and failed-login counts in memory. open() files a session under the digest
// of a fresh token; use() and close() digest the token they are given to find that entry again.
// Expiry has no timer: idle sessions are dropped when open() or use() next runs. For each address
// LoginBrake holds one record, which failed() raises, blocked_for() judges and succeeded() drops.
// Each class guards its map with its own mutex, so calls from several threads can overlap.
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxBrakeRecords = 4096;

std::string digest_of(const std::string& token)
{
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, token.data(),
                                               static_cast<gssize>(token.size()));
    std::string d = hex ? hex : "";
    g_free(hex);
    return d;
}

bool random_bytes(unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from got until the buffer is full.
        const ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

bool equal_secret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the full length instead of returning at the first one;
    // volatile keeps the compiler from shortening the loop.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

void Sessions::expire(Clock::time_point now)
{
    // The caller must hold mutex_.
    for (auto it = by_digest_.begin(); it != by_digest_.end();)
        it = now - it->second.last >= std::chrono::seconds(idle_) ? by_digest_.erase(it)
                                                                  : std::next(it);
}

std::string Sessions::open(const Session& s)
{
    unsigned char raw[kTokenBytes];
    if (!random_bytes(raw, sizeof raw))
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        token.push_back(hex[c >> 4]);
        token.push_back(hex[c & 15]);
    }
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // Expired entries go first, so a live session is evicted only when the table is still full
    // without them.
    expire(now);
    if (by_digest_.size() >= max_) {
        auto oldest = by_digest_.begin();
        for (auto it = by_digest_.begin(); it != by_digest_.end(); ++it)
            if (it->second.last < oldest->second.last)
                oldest = it;
        by_digest_.erase(oldest);
    }
    const std::string d = digest_of(token);
    by_digest_[d] = Entry{s, d, now};
    return token;
}

std::optional<Session> Sessions::use(const std::string& token)
{
    if (token.size() != 2 * kTokenBytes)
        return std::nullopt;
    const std::string d = digest_of(token);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    expire(now);
    auto it = by_digest_.find(d);
    if (it == by_digest_.end() || !equal_secret(it->second.digest, d))
        return std::nullopt;
    it->second.last = now;
    return it->second.session;
}

void Sessions::close(const std::string& token)
{
    const std::string d = digest_of(token);
    std::lock_guard lock(mutex_);
    by_digest_.erase(d);
}

unsigned LoginBrake::blocked_for(const std::string& address)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    if (it == records_.end())
        return 0;
    const auto age = now - it->second.first;
    // The window runs from the first failure, not the latest, so further failures do not extend
    // it.
    if (age >= std::chrono::seconds(window_)) {
        records_.erase(it);
        return 0;
    }
    if (it->second.failures < max_)
        return 0;
    const auto left = std::chrono::seconds(window_) - age;
    // Rounded up, because 0 means not blocked: 0.2 s left is reported as 1.
    return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

std::chrono::milliseconds LoginBrake::failed(const std::string& address)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (records_.size() >= kMaxBrakeRecords)
        for (auto it = records_.begin(); it != records_.end();)
            it = now - it->second.first >= std::chrono::seconds(window_) ? records_.erase(it)
                                                                         : std::next(it);
    auto [it, fresh] = records_.try_emplace(address);
    if (fresh || now - it->second.first >= std::chrono::seconds(window_))
        it->second = Record{0, now};
    const unsigned n = ++it->second.failures;
    if (n < 2)
        return std::chrono::milliseconds(0);
    // The second failure gives 250 ms, the third 500, the fourth 1000; from the fifth on the shift
    // stays at 3, which is 2000.
    const unsigned shift = n - 2 > 3 ? 3 : n - 2;
    return std::chrono::milliseconds(250u << shift);
}

void LoginBrake::succeeded(const std::string& address)
{
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

} // namespace vt::httpd
