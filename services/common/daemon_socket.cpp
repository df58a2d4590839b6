/*
 * Sets up a daemon's Unix listening socket in two steps. claim_socket_path goes first: it makes
 * the parent directories, locks a file beside the socket and probes the path, and the descriptor
 * it returns holds the claim. listen_on_socket_path then replaces a leftover socket file and
 * binds. It does not look for a live instance itself, so without the claim it could unlink a
 * socket in use.
 */
#include "daemon_socket.h"

#include "daemon_paths.h"

#include "daemon_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt::daemon {
namespace {

// The caller has checked that path fits sun_path.
sockaddr_un address_of(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return addr;
}

bool make_parent_dirs(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = path.substr(0, slash);
    // For /run/a/b.sock, dir is /run/a: the loop acts at i = 4 and i = 6, making /run and then
    // /run/a. Starting at 1 skips the leading slash.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i != dir.size() && dir[i] != '/')
            continue;
        std::string partial = dir.substr(0, i);
        if (mkdir(partial.c_str(), 0755) == 0) {
            // Every local user must reach the socket, whatever umask the daemon was started with.
            chmod(partial.c_str(), 0755);
        } else if (errno != EEXIST) {
            logmsg(LOG_ERR, "Cannot create socket directory %s: %s", partial.c_str(),
                   std::strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace

int claim_socket_path(const std::string& path, const char* ident)
{
    if (!make_parent_dirs(path))
        return -1;
    // A lock beside the socket settles two starts racing; a connect test catches a live
    // instance that holds no lock (an older binary).
    std::string lock_path = path + ".lock";
    // Never through a link, never anything but a plain file: a planted lock must not make the
    // daemon write elsewhere or block.
    int lock_fd =
        open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (lock_fd < 0) {
        logmsg(LOG_ERR, "Refusing lock file %s: %s", lock_path.c_str(),
               errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return -1;
    }
    // The open descriptor is examined, not the path, so the file judged is the very one that gets
    // locked.
    struct stat st;
    const char* why = nullptr;
    if (fstat(lock_fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else
        why = foreign_owner(st);
    if (why) {
        logmsg(LOG_ERR, "Refusing lock file %s: %s", lock_path.c_str(), why);
        close(lock_fd);
        return -1;
    }
    // The kernel drops the lock when the last descriptor of this open closes, so a crashed daemon
    // leaves the file but no lock.
    bool serving = flock(lock_fd, LOCK_EX | LOCK_NB) != 0;
    if (!serving) {
        sockaddr_un addr = address_of(path);
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        serving =
            probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
    }
    if (serving) {
        logmsg(LOG_ERR, "Another %s is already serving %s", ident, path.c_str());
        close(lock_fd);
        return -1;
    }
    return lock_fd;
}

int listen_on_socket_path(const std::string& path, bool* bound)
{
    *bound = false;
    struct stat st;
    // lstat does not follow links, so a symbolic link here is refused as not being a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            logmsg(LOG_ERR, "%s exists and is not a socket", path.c_str());
            return -1;
        }
        logmsg(LOG_INFO, "Removing stale socket %s", path.c_str());
        unlink(path.c_str());
    }
    sockaddr_un addr = address_of(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logmsg(LOG_ERR, "Cannot bind %s: %s", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *bound = true;
    // bind makes the file under the umask; with 022 other users would lack the write permission
    // that connecting needs on Linux.
    chmod(path.c_str(), 0666);
    // If this fails, *bound is already true, which tells the caller that a socket file remains on
    // disk.
    if (listen(fd, SOMAXCONN) != 0) {
        logmsg(LOG_ERR, "Cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace vt::daemon
