#include "daemon_paths.h"

#include "daemon_log.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::daemon {

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool trusted_directory(const std::string& dir)
{
    struct stat st;
    // lstat: only the last component is judged; a link higher up (/var/run -> /run) is the
    // system's own layout.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        logmsg(LOG_ERR, "Cannot inspect directory %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        logmsg(LOG_ERR, "Directory %s is a symbolic link; refusing to use it", dir.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        logmsg(LOG_ERR, "%s is not a directory", dir.c_str());
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        logmsg(LOG_ERR,
               "Directory %s belongs to uid %u, neither root nor this daemon; refusing to use it",
               dir.c_str(), static_cast<unsigned>(st.st_uid));
        return false;
    }
    return true;
}

} // namespace vt::daemon
