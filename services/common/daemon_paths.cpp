/*
 * Splits paths and judges by file status who could have made a directory or file.
 * trusted_directory tests kind, then owner, then mode, and logs the first reason that applies;
 * foreign_owner is the owner test alone, for callers that already hold a stat result.
 */
#include "daemon_paths.h"

#include "daemon_log.h"

#include <cerrno>
#include <cstdio>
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

const char* foreign_owner(const struct stat& st)
{
    if (st.st_uid == 0 || st.st_uid == geteuid())
        return nullptr;
    // One buffer per thread: the text lasts until the next refusal on the same thread.
    static thread_local char why[64];
    std::snprintf(why, sizeof why, "it belongs to uid %u, neither root nor this daemon",
                  static_cast<unsigned>(st.st_uid));
    return why;
}

bool trusted_directory(const std::string& dir, const char* what)
{
    struct stat st;
    // lstat: only the last component is judged; a link higher up (/var/run -> /run) is the
    // system's own layout.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        logmsg(LOG_ERR, "Cannot inspect %s %s: %s", what, dir.c_str(), std::strerror(errno));
        return false;
    }
    const char* why = nullptr;
    // Mode 0775 is refused while 1777 passes, since the sticky bit keeps ordinary users from
    // renaming or removing entries of others.
    if (S_ISLNK(st.st_mode))
        why = "it is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        why = "it is not a directory";
    else if (const char* owner = foreign_owner(st))
        why = owner;
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        why = "others may write to it";
    if (!why)
        return true;
    logmsg(LOG_ERR, "Refusing %s %s: %s", what, dir.c_str(), why);
    return false;
}

} // namespace vt::daemon
