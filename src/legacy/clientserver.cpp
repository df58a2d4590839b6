// Descriptor loops: read or write exactly n bytes.
//
// Reads retry failed calls with a budget of 20 per call and half a second after each retry;
// the end of the stream ends the read at once, silently. Writes do not retry. Writes go out
// with MSG_NOSIGNAL on sockets, so a daemon that went away is an ordinary failed write (and
// the request is resent) rather than a broken-pipe signal that ends the host process.
//
// The client's own answer reads carry a deadline: before each read the descriptor is polled
// (the transport core's wait_readable) until data (or the end, or an error) is there or the
// deadline has passed, so a daemon that accepted the request and then stopped (SIGSTOP, a
// deadlock) costs a bounded wait. The exported readBytesFromFd has no deadline and blocks as it
// always has.

#include "legacy/client.h"
#include "transport/transport.h"

#include <vantrel/log.h>

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReadRetries = 20;
constexpr unsigned kReadPauseUs = 500000;

ssize_t write_some(int fd, const unsigned char* p, size_t n)
{
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, p, n);
    return r;
}

// "%m" is the system log's own conversion; ISO C++ printf checking does not know it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
void log_read_failure()
{
    logerr(vt::legacy::kIoModule, "Failed to read from file. %m");
}

void log_write_failure(int loud)
{
    if (loud)
        logwarn(vt::legacy::kIoModule, "Failed to write to file. %m");
    else
        loginfo(vt::legacy::kIoModule, "Failed to write to file. %m");
}
#pragma GCC diagnostic pop

// readBytesFromFd, with a deadline when deadline_ms is not null.
int read_exact(int fd, unsigned char* buf, int len, const int64_t* deadline_ms)
{
    if (len <= 0)
        return 0;
    int budget = kReadRetries;
    int got = 0;
    while (got < len) {
        if (deadline_ms && !vt::transport::wait_readable(fd, *deadline_ms))
            return vt::legacy::kReadTimedOut;
        ssize_t r = read(fd, buf + got, static_cast<size_t>(len - got));
        if (r < 0) {
            int saved = errno;
            while (r < 0 && budget > 0) {
                r = read(fd, buf + got, static_cast<size_t>(len - got));
                saved = errno;
                --budget;
                vt::legacy::pause_us(kReadPauseUs);
            }
            if (r < 0) {
                errno = saved;
                log_read_failure();
                return -1;
            }
        }
        if (r == 0)
            return -1;
        got += static_cast<int>(r);
    }
    return 0;
}

} // namespace

namespace vt::legacy {

int read_before(int fd, unsigned char* buf, int len, int64_t deadline_ms)
{
    return read_exact(fd, buf, len, &deadline_ms);
}

} // namespace vt::legacy

extern "C" {

int readBytesFromFd(int fd, unsigned char* buf, int len)
{
    return read_exact(fd, buf, len, nullptr);
}

int writeBytesToFd(int fd, const unsigned char* buf, int len, int loud)
{
    if (len <= 0)
        return 0;
    int done = 0;
    while (done < len) {
        ssize_t r = write_some(fd, buf + done, static_cast<size_t>(len - done));
        if (r < 0) {
            log_write_failure(loud);
            return -1;
        }
        if (r == 0)
            return -1;
        done += static_cast<int>(r);
    }
    return 0;
}

} // extern "C"
