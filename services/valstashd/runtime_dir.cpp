// Checks of the runtime directory before the socket and its lock are made in it.
#include "runtime_dir.h"

#include "vlog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsd {

namespace {

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// The directory dir, made with its missing parents when it is not there.
bool make_dirs(const std::string& dir)
{
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i != dir.size() && dir[i] != '/')
            continue;
        std::string partial = dir.substr(0, i);
        if (mkdir(partial.c_str(), 0755) == 0) {
            // Other users reach the socket through it, whatever the umask made of the mode.
            if (chmod(partial.c_str(), 0755) != 0) {
                logmsg(LOG_ERR, "Cannot set the mode of %s: %s", partial.c_str(),
                       std::strerror(errno));
                return false;
            }
        } else if (errno != EEXIST) {
            logmsg(LOG_ERR, "Cannot create socket directory %s: %s", partial.c_str(),
                   std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Why st, the status of what is at the directory's path (not followed), is not to be trusted;
// nullptr when it is.
const char* untrusted_dir(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a directory";
    if (!trusted_owner(st.st_uid))
        return "it is owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return "others may write to it";
    return nullptr;
}

} // namespace

bool prepare_runtime_dir(const std::string& socket_path)
{
    size_t slash = socket_path.rfind('/');
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? "/"
                                                 : socket_path.substr(0, slash);
    if (dir != "." && dir != "/" && !make_dirs(dir))
        return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        logmsg(LOG_ERR, "Cannot examine socket directory %s: %s", dir.c_str(),
               std::strerror(errno));
        return false;
    }
    if (const char* why = untrusted_dir(st)) {
        logmsg(LOG_ERR, "Refusing socket directory %s: %s", dir.c_str(), why);
        return false;
    }
    // The lock file persists between runs; a link in its place is refused, not followed.
    std::string lock_path = socket_path + ".lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        logmsg(LOG_ERR, "Refusing lock file %s: %s", lock_path.c_str(),
               errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return false;
    }
    const char* why = nullptr;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (!trusted_owner(st.st_uid))
        why = "it is owned by another user";
    close(fd);
    if (why) {
        logmsg(LOG_ERR, "Refusing lock file %s: %s", lock_path.c_str(), why);
        return false;
    }
    return true;
}

} // namespace vsd
