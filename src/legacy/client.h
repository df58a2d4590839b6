// Internals shared by the legacy client's sources: the request lock, the connection with its
// one resend, request buffers and the answer payload.
#pragma once

#include <vantrel/legacy.h>

#include "legacy/wire.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vt::legacy {

inline constexpr const char* kModule = "legacyclient";
inline constexpr const char* kIoModule = "clientserver";
inline constexpr const char* kSocketPath = "/run/vantrel/vantrelsocket";
inline constexpr size_t kMaxRequest = 65535;

// Response statuses.
enum Status : uint8_t {
    kStatusOk = 0,
    kStatusRefused = 3,
    kStatusValueRefused = 4,
    kStatusSetRefused = 5,
    kStatusCreateRefused = 6,
    kStatusNotFound = 16,
};

// Command codes.
enum Command : uint8_t {
    kCmdGet = 0,
    kCmdSet = 1,
    kCmdSync = 2,
    kCmdParamStep = 3,
    kCmdOption = 4,
    kCmdChildStep = 5,
    kCmdCreate = 6,
    kCmdDelete = 7,
    kCmdGroupFile = 8,
    kCmdNameValueList = 9,
    kCmdCreateAlt = 10,
};

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using Block = std::unique_ptr<uint8_t[], GFree>;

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

// A request of exactly `total` bytes with its length field written. On allocation failure
// "Memory allocation failed." is logged and valid() is false.
class Request {
  public:
    explicit Request(size_t total);
    bool valid() const { return buf_ != nullptr; }
    LeWriter& w() { return w_; }
    // uid, gid (16 bits each), quiet, daemonFlags (low bytes).
    void identity(const Options& o);
    const uint8_t* data() const { return buf_.get(); }
    size_t size() const { return size_; }

  private:
    Block buf_;
    size_t size_;
    LeWriter w_;
};

// One request over the process's connection, resent once on a new connection when the exchange
// fails. Call with global_mutex held. An empty payload means no answer (already logged).
Payload send_request(const Request& req, const Options& options);

// Sleeps of the connect and read retries go through here.
void pause_us(unsigned usec);

// The caller's error out-parameter, or a scratch int when the caller passed none.
class ErrOut {
  public:
    explicit ErrOut(int* err) : p_(err ? err : &scratch_) {}
    ErrOut& operator=(int v)
    {
        *p_ = v;
        return *this;
    }
    int get() const { return *p_; }

  private:
    int scratch_ = 0;
    int* p_;
};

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
