// Internals shared by the legacy client's sources: the request lock, the connection with its
// one resend, request buffers and the answer payload.
#pragma once

#include <vantrel/legacy.h>

#include "legacy/protocol.h"
#include "legacy/wire.h"
#include "support/support.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vt::legacy {

inline constexpr const char* kModule = "legacyclient";
inline constexpr const char* kIoModule = "clientserver";
inline constexpr const char* kSocketPath = "/run/vantrel/vantrelsocket";

using Block = std::unique_ptr<uint8_t[], vt::GFree>;

// An answer payload: the status byte, then what the command answers. Never empty.
struct Payload {
    Block data;
    size_t size = 0;

    explicit operator bool() const { return data != nullptr; }
    uint8_t status() const { return data[0]; }
    // A reader over what follows the status byte.
    LeReader body() const { return LeReader(data.get() + 1, size - 1); }
};

// global_mutex held from construction to destruction; a failed unlock is logged, never more.
class RequestLock {
  public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;
};

// Logs the failure of an unlock of global_mutex (rc is what the unlock returned).
void report_unlock_failure(int rc);

// The identity block of a request: uid, gid (16 bits each), quiet, daemonFlags (low bytes).
inline Identity identity_of(const Options& o)
{
    return {o.uid, o.gid, static_cast<unsigned>(o.quiet), static_cast<unsigned>(o.daemonFlags)};
}

// One request frame of a layout of protocol.h, its length field and fields written. The caller
// has checked the layout's size() against kMaxRequest. On allocation failure "Memory allocation
// failed." is logged and valid() is false.
class Request {
  public:
    template <typename Layout> explicit Request(const Layout& layout) : Request(layout.size())
    {
        if (valid())
            layout.write(w_);
    }
    bool valid() const { return buf_ != nullptr; }
    const uint8_t* data() const { return buf_.get(); }
    size_t size() const { return size_; }

  private:
    explicit Request(size_t total);
    Block buf_;
    size_t size_;
    LeWriter w_;
};

// One request over the process's connection, resent once on a new connection when the exchange
// fails. Call with global_mutex held. An empty payload means no answer (already logged).
Payload send_request(const Request& req, const Options& options);

// Sleeps of the connect and read retries go through here.
void pause_us(unsigned usec);

namespace testing {
using PauseFn = void (*)(unsigned usec);
// Replaces the retry sleeps (nullptr restores the real ones).
void set_pause(PauseFn fn);
// Closes the process's connection so that the next request connects afresh.
void drop_connection();
// The descriptor of the process's connection, -1 when there is none.
int connection_fd();
} // namespace testing

} // namespace vt::legacy
