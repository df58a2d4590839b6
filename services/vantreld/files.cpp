#include "files.h"

#include "store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtd {

int Fd::reset(int fd)
{
    int rc = 0;
    if (fd_ >= 0)
        rc = close(fd_);
    fd_ = fd;
    return rc;
}

// The open does not wait (on a FIFO it would, and so would every read), and only what fstat shows
// to be a regular file is read: a device such as /dev/zero never ends. Symbolic links are
// followed, since a deployment may link its configuration in from elsewhere; what they lead to
// must be a regular file all the same.
bool read_regular(const std::string& path, std::string* out, std::string* error)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *error = std::strerror(errno);
        return false;
    }
    const std::string too_large =
        "larger than the " + std::to_string(kMaxFileBytes >> 20) + " MiB a file may hold";
    struct stat st;
    bool ok = false;
    if (fstat(fd.get(), &st) != 0)
        *error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *error = "not a regular file";
    else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes)
        *error = too_large;
    else
        ok = true;
    out->clear();
    if (ok)
        out->reserve(static_cast<size_t>(st.st_size));
    // The size is checked again while reading: the file may grow after the fstat.
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "read error";
            ok = false;
        } else if (n == 0) {
            break;
        } else if (out->size() + static_cast<size_t>(n) > kMaxFileBytes) {
            *error = too_large;
            ok = false;
        } else {
            out->append(buf, static_cast<size_t>(n));
        }
    }
    if (!ok)
        out->clear();
    return ok;
}

bool make_dirs(const std::string& dir)
{
    if (dir.empty())
        return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool write_all(int fd, std::string_view data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool fsync_dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    return fsync(fd.get()) == 0;
}

} // namespace vtd
