// The event channel: a non-blocking connection that receives frames nobody asked for.
//
// Unlike a request connection, nothing here waits: the host's loop polls the descriptor and
// reads what has arrived. Bytes are gathered until the wire format's codec finds a whole frame
// at the start; the rest waits for the next read. One call reads at most kReadPerCall bytes, so
// a peer that floods the channel cannot keep the host's loop inside it.
#include "transport/transport.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace vt::transport {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kReadPerCall = 16 * kChunk;

} // namespace

bool EventChannel::open(const char* path, FrameSplit split)
{
    close();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || (fd = move_above_stdio(fd)) < 0)
        return false;
    if (connect_to(fd, path) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    conn_.adopt(fd);
    split_ = split;
    return true;
}

void EventChannel::close()
{
    if (!conn_.drop_if_inherited())
        conn_.close();
    buffer_.clear();
}

bool EventChannel::send(std::string_view bytes)
{
    if (conn_.drop_if_inherited() || !conn_.open()) {
        buffer_.clear();
        errno = EBADF;
        return false;
    }
    const ssize_t n = ::send(conn_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes.size()))
        return true;
    if (n >= 0) {
        // A piece of a frame is on the stream: nothing sent after it could be read right.
        close();
        errno = EAGAIN;
    }
    return false;
}

bool EventChannel::split_whole_frames(std::vector<std::string>* frames)
{
    size_t at = 0;
    for (;;) {
        size_t total = 0;
        const FrameStatus s = split_(std::string_view(buffer_).substr(at), &total);
        if (s == FrameStatus::Malformed)
            return false;
        if (s == FrameStatus::Incomplete)
            break;
        frames->emplace_back(buffer_, at, total);
        at += total;
    }
    buffer_.erase(0, at);
    return true;
}

EventChannel::Read EventChannel::read_frames(std::vector<std::string>* frames)
{
    if (conn_.drop_if_inherited()) {
        buffer_.clear();
        return Read::Ended;
    }
    if (!conn_.open()) {
        errno = EBADF;
        return Read::Failed;
    }
    char chunk[kChunk];
    for (size_t taken = 0; taken < kReadPerCall;) {
        const ssize_t n = recv(conn_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Read::Open;
        if (n < 0) {
            const int saved = errno;
            close();
            errno = saved;
            return Read::Failed;
        }
        if (n == 0) {
            close();
            return Read::Ended;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
        if (!split_whole_frames(frames)) {
            close();
            return Read::Malformed;
        }
    }
    return Read::Open;
}

} // namespace vt::transport
