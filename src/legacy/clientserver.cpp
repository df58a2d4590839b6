// Descriptor loops: read or write exactly n bytes.
//
// Reads retry failed calls with a budget of 20 per call and half a second after each retry;
// the end of the stream ends the read at once, silently. Writes do not retry. Writes go out
// with MSG_NOSIGNAL on sockets, so a daemon that went away is an ordinary failed write (and
// the request is resent) rather than a broken-pipe signal that ends the host process.

#include "legacy/client.h"

#include <vantrel/log.h>

#include <cerrno>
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

} // namespace

extern "C" {

int readBytesFromFd(int fd, unsigned char* buf, int len)
{
    if (len <= 0)
        return 0;
    int budget = kReadRetries;
    int got = 0;
    while (got < len) {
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
