// Whole reads and writes on a descriptor for the benches' own peers and load processes: a short
// transfer is continued, EINTR retried; false at the end of the stream or on an error.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace vt::bench {

inline bool read_full(int fd, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool write_full(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace vt::bench
