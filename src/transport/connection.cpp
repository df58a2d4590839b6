// Descriptors, fork detection and the reply deadline of the library's client sockets.
#include "transport/transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace vt::transport {
namespace {

// Advanced in every child of fork(); the parent's copy stays as it was. A relaxed atomic: the
// handler runs in the child's only thread before anything else there can read it.
std::atomic<unsigned> g_generation{0};

void advance_generation()
{
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_generation_handler =
    pthread_atfork(nullptr, nullptr, advance_generation);

} // namespace

unsigned fork_generation()
{
    return g_generation.load(std::memory_order_relaxed);
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int dup_above_stdio(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, kFirstSocketFd);
}

int move_above_stdio(int fd)
{
    if (fd < 0)
        return -1;
    if (fd >= kFirstSocketFd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        return fd;
    }
    const int moved = dup_above_stdio(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

StdioPlaceholders::StdioPlaceholders()
{
    bool any_free = false;
    for (int fd = 0; fd < kFirstSocketFd; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            any_free = true;
    if (!any_free)
        return;
    const int saved = errno;
    // Each open takes the lowest free number: the free ones of 0 to 2 in turn, then one above.
    while (count_ < kFirstSocketFd) {
        const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd >= kFirstSocketFd) {
            ::close(fd);
            break;
        }
        struct stat st {};
        if (fstat(fd, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        fds_[count_++] = fd;
    }
    errno = saved;
}

StdioPlaceholders::~StdioPlaceholders()
{
    const int saved = errno;
    for (int i = 0; i < count_; ++i) {
        struct stat st {};
        const int flags = fcntl(fds_[i], F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) && fstat(fds_[i], &st) == 0 && st.st_dev == dev_ &&
            st.st_ino == ino_)
            ::close(fds_[i]);
    }
    errno = saved;
}

int stream_socket()
{
    return move_above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

void bound_sends(int fd, int ms)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void bound_receives(int fd, int ms)
{
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int connect_to(int fd, const char* path)
{
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t n = std::strlen(path);
    if (n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path, n);
    return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

bool wait_readable(int fd, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (r > 0 || (r < 0 && errno != EINTR))
            return true;
    }
}

int on_fork_child(void (*reset)())
{
    return pthread_atfork(nullptr, nullptr, reset);
}

void Connection::adopt(int fd)
{
    fd_ = fd;
    generation_ = fork_generation();
    dev_ = 0;
    ino_ = 0;
    struct stat st {};
    if (fd != -1 && fstat(fd, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

void Connection::close()
{
    if (fd_ != -1)
        ::close(fd_);
    fd_ = -1;
}

bool Connection::inherited() const
{
    return fd_ != -1 && generation_ != fork_generation();
}

bool Connection::still_the_socket() const
{
    struct stat st {};
    return fd_ != -1 && fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
           st.st_ino == ino_;
}

bool Connection::drop_if_inherited()
{
    if (!inherited())
        return false;
    if (still_the_socket())
        ::close(fd_);
    fd_ = -1;
    return true;
}

} // namespace vt::transport
