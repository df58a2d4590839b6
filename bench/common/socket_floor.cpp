/*
 * Measures a bare exchange over a Unix stream socket, with no protocol on top. The constructor
 * listens, starts a server thread that serves one connection, and connects to it; each
 * round_trip() then sends a request of fixed size and waits for an answer of fixed size. Both
 * sides must agree on the sizes, as the stream itself marks no message ends.
 */
#include "common/socket_floor.h"
#include "common/fd_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt::bench {

SocketFloor::SocketFloor(size_t request_bytes, size_t answer_bytes, const Placement& placement)
    : request_bytes_(request_bytes), answer_bytes_(answer_bytes),
      path_("/tmp/vantrel-floor-" + std::to_string(getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffff)),
      request_(request_bytes, 'q'), answer_(answer_bytes, 'a')
{
    // bind() fails on an existing path, so a leftover socket file is removed first.
    unlink(path_.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 1) != 0) {
        std::perror("socket floor");
        return;
    }
    server_ = std::thread([this, cpus = placement.server] {
        if (!pin_to_cpus(cpus))
            std::perror("socket floor: pinning the server");
        int fd = accept(listen_fd_, nullptr, nullptr);
        std::string req(request_bytes_, '\0');
        while (fd >= 0 && read_full(fd, req.data(), req.size()) &&
               write_full(fd, answer_.data(), answer_.size())) {
        }
        if (fd >= 0)
            close(fd);
    });
    // The socket is already listening, so connect() can succeed before the server thread reaches
    // accept().
    client_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        std::perror("socket floor: connect");
}

SocketFloor::~SocketFloor()
{
    if (client_fd_ >= 0) {
        // Ending the connection makes the server's blocked read return and its loop stop; a join()
        // before this would wait for ever.
        shutdown(client_fd_, SHUT_RDWR);
        close(client_fd_);
    }
    if (server_.joinable())
        server_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    unlink(path_.c_str());
}

bool SocketFloor::round_trip()
{
    std::string answer(answer_bytes_, '\0');
    return write_full(client_fd_, request_.data(), request_.size()) &&
           read_full(client_fd_, answer.data(), answer.size());
}

} // namespace vt::bench
