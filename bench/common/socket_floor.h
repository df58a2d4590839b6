// The floor of one request/answer exchange: a bare unix stream socket ping-pong in which a
// server thread reads a request of a fixed size and writes an answer of a fixed size, with no
// parsing on either side. Rows of the library's round trips are compared with it.
//
// The server thread runs on the placement's server CPU; the client side is the calling thread,
// which the benchmark puts on the client CPU itself, as it does for the library's side.
#pragma once

#include "common/cpu_pin.h"

#include <cstddef>
#include <string>
#include <thread>

namespace vt::bench {

class SocketFloor {
  public:
    // Serves on a fresh socket under /tmp, from a thread on placement.server.
    SocketFloor(size_t request_bytes, size_t answer_bytes, const Placement& placement = {});
    ~SocketFloor();
    SocketFloor(const SocketFloor&) = delete;
    SocketFloor& operator=(const SocketFloor&) = delete;

    // One exchange: write the request, read the whole answer. False on a socket error.
    bool round_trip();

  private:
    size_t request_bytes_, answer_bytes_;
    std::string path_;
    int listen_fd_ = -1, client_fd_ = -1;
    std::thread server_;
    std::string request_, answer_;
};

} // namespace vt::bench
