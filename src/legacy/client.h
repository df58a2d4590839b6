// Internals shared by the legacy client's sources: the request lock, the connection with its
// one resend, request buffers and the answer payload.
#pragma once

#include <vantrel/legacy.h>
#include <vantrel/log.h>

#include "contract/paths.h"
#include "legacy/protocol.h"
#include "legacy/wire.h"
#include "support/support.h"
#include "transport/transport.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vt::legacy {

inline constexpr const char* kModule = "legacyclient";
inline constexpr const char* kIoModule = "clientserver";
inline constexpr const char* kSocketPath = vt::contract::kLegacySocketPath;

// How long a request waits for its answer (and a connect or write for room on the socket)
// before it fails: the transport core's reply time-out (-DVANTREL_REPLY_TIMEOUT_MS=<ms>);
// tests shorten it through testing::set_reply_timeout_ms.
inline constexpr int kReplyTimeoutMs = vt::transport::kReplyTimeoutMs;

// The identity fields travel as 16 bits each.
inline constexpr unsigned kMaxWireId = 0xFFFF;

using Block = std::unique_ptr<uint8_t[], vt::GFree>;

// An answer payload: the status byte, then what the command answers. Never empty.
struct Payload {
    Block data;
    size_t size = 0;

    explicit operator bool() const { return data != nullptr; }
    uint8_t status() const { return data[0]; }
    // A reader over what follows the status byte.
    LeReader body() const { return LeReader(data.get() + 1, size - 1); }
    // Reads an answer layout of protocol.h from the body; false when the answer claims more than
    // it carries.
    template <typename Answer> bool read(Answer& answer) const
    {
        LeReader r = body();
        return answer.read(r);
    }
};

// global_mutex held from construction to destruction; a failed unlock is logged, never more.
class RequestLock {
  public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;
};

// The opening of every request call: the caller's error slot (which it is), global_mutex held
// until the call returns, and then, under the lock, the options put in order (verifyOptions).
class RequestScope : public vt::ErrSlot {
  public:
    RequestScope(int* err, Options* options) : vt::ErrSlot(err) { verifyOptions(options); }
    using vt::ErrSlot::operator=;

  private:
    RequestLock lock_;
};

// Logs the failure of an unlock of global_mutex (rc is what the unlock returned).
void report_unlock_failure(int rc);

// The identity block of a request: uid, gid (16 bits each), quiet, daemonFlags (low bytes).
inline Identity identity_of(const Options& o)
{
    return {o.uid, o.gid, static_cast<unsigned>(o.quiet), static_cast<unsigned>(o.daemonFlags)};
}

// The uid and gid a request layout carries, if it carries them.
struct WireIds {
    bool present = false;
    unsigned uid = 0;
    unsigned gid = 0;
};
template <typename Layout> WireIds wire_ids(const Layout& l)
{
    if constexpr (requires { l.who.uid; })
        return {true, l.who.uid, l.who.gid};
    else if constexpr (requires { l.uid; })
        return {true, l.uid, l.gid};
    else
        return {};
}

// One request frame of a layout of protocol.h, its length field and fields written. The caller
// has checked the layout's size() against kMaxRequest. On allocation failure "Memory allocation
// failed." is logged and valid() is false. A uid or gid that does not fit in the 16 bits the
// wire carries would name somebody else (65536 is read as root): such a request is refused
// with a warning and valid() is false, nothing is allocated or sent.
class Request {
  public:
    template <typename Layout>
    explicit Request(const Layout& layout) : Request(layout.size(), wire_ids(layout))
    {
        if (valid())
            layout.write(w_);
    }
    bool valid() const { return buf_ != nullptr; }
    const uint8_t* data() const { return buf_.get(); }
    size_t size() const { return size_; }

  private:
    Request(size_t total, WireIds ids);
    Block buf_;
    size_t size_;
    LeWriter w_;
};

// One request over the process's connection, resent once on a new connection when the exchange
// fails. Call with global_mutex held. An empty payload means no answer (already logged).
Payload send_request(const Request& req, const Options& options);

// The whole of a request from its layout to its answer, as every request call makes it: a layout
// longer than kMaxRequest is refused before anything is allocated, with too_long logged when it
// is given; then the frame is built (Request) and sent (send_request). Call with global_mutex
// held. An empty payload when the layout was too long, the frame could not be built or no
// answer came.
template <typename Layout>
Payload exchange(const Layout& layout, const Options& options, const char* too_long)
{
    if (layout.size() > kMaxRequest) {
        if (too_long)
            logerr(kModule, "%s", too_long);
        return {};
    }
    Request req(layout);
    if (!req.valid())
        return {};
    return send_request(req, options);
}

// Sleeps of the connect and read retries go through here.
void pause_us(unsigned usec);

// What read_before returns when the deadline passed before the bytes arrived.
inline constexpr int kReadTimedOut = -2;
// readBytesFromFd with a deadline (vt::transport::monotonic_ms() time): 0, -1 as readBytesFromFd,
// or kReadTimedOut, silently.
int read_before(int fd, unsigned char* buf, int len, int64_t deadline_ms);
// The reply time-out in effect (kReplyTimeoutMs unless a test changed it).
int reply_timeout_ms();

// The frames of the legacy socket's answer direction for an event channel: a 24-bit total
// length counting itself, then at least the status byte.
inline vt::transport::FrameStatus answer_frame(std::string_view buf, size_t* total)
{
    if (buf.size() < kAnswerLengthBytes)
        return vt::transport::FrameStatus::Incomplete;
    const size_t n = answer_length(reinterpret_cast<const uint8_t*>(buf.data()));
    if (n < kMinAnswer)
        return vt::transport::FrameStatus::Malformed;
    if (buf.size() < n)
        return vt::transport::FrameStatus::Incomplete;
    *total = n;
    return vt::transport::FrameStatus::Complete;
}

namespace testing {
using PauseFn = void (*)(unsigned usec);
// Replaces the retry sleeps (nullptr restores the real ones).
void set_pause(PauseFn fn);
// Closes the process's connection so that the next request connects afresh.
void drop_connection();
// The descriptor of the process's connection, -1 when there is none.
int connection_fd();
// Replaces the reply time-out (ms); 0 or less restores kReplyTimeoutMs.
void set_reply_timeout_ms(int ms);
} // namespace testing

} // namespace vt::legacy
