// Where a daemon keeps its files: directories that only root (or the daemon's own user) could
// have made, so that nobody else can redirect or swap what the daemon creates in them.
#pragma once

#include <string>
#include <sys/stat.h>

namespace vt::daemon {

// The directory part of path: "." when it has none, "/" for a name right below the root.
std::string directory_of(const std::string& path);

// False, after logging "Refusing WHAT DIR: reason", when dir is a symbolic link, is not a
// directory, belongs to a user other than root and the daemon's own, or may be written by other
// users without the sticky bit. A directory that does not exist yet passes: the daemon makes it
// itself.
bool trusted_directory(const std::string& dir, const char* what = "directory");

// Why a file of st's owner is not to be trusted (neither root nor this daemon), or nullptr.
const char* foreign_owner(const struct stat& st);

} // namespace vt::daemon
