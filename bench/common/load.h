// Request load from many client processes, the same shape for our daemon and for its anchor:
// N processes, each with one connection of its own, each sending one request and waiting for its
// answer before the next (no pipelining), all started together and run for the same time. The
// throughput rows compare servers, so both sides must be driven alike: a load generator of its
// own for the anchor (one process multiplexing N connections, say) would measure a different
// client.
#pragma once

#include "common/cpu_pin.h"

#include <functional>
#include <initializer_list>
#include <string>

namespace vt::bench {

// One client process's requests: called once per request, true when the answer was right.
using Request = std::function<bool()>;

// Called in each client process (index 0..n-1) before the start: connects and returns the
// process's request, or an empty function when it cannot.
using MakeClient = std::function<Request(int index)>;

struct LoadResult {
    bool ok = false; // every process connected, started and got right answers throughout
    double rps = 0;  // requests answered per second, all processes together
    double p99_ms = 0;
};

// Forks n client processes, process i on client CPU i modulo their number (placement.client;
// anywhere when unpinned); each makes its client, sends one request untimed (so that a
// connection made on first use is made before the start), waits for the common start, then sends
// requests for `seconds`.
LoadResult run_load(int n, double seconds, const Placement& placement, const MakeClient& make);

// A RESP connection to a redis server on a unix socket.
class RespClient {
  public:
    explicit RespClient(const std::string& socket_path);
    ~RespClient();
    RespClient(const RespClient&) = delete;
    RespClient& operator=(const RespClient&) = delete;
    bool connected() const { return fd_ >= 0; }

    // Sends one command in its wire form (encode()) and reads the whole reply into *reply: the
    // text of a simple string or the content of a bulk string. False on a socket error, an
    // error reply, a nil or a reply of another type.
    bool command(const std::string& wire, std::string* reply);

    // The wire form of a command.
    static std::string encode(std::initializer_list<std::string> words);

  private:
    bool read_reply(std::string* reply);
    int fd_ = -1;
    std::string in_; // bytes read and not yet consumed
};

} // namespace vt::bench
