// Where a daemon keeps its files: directories that only root (or the daemon's own user) could
// have made, so that nobody else can redirect or swap what the daemon creates in them.
#pragma once

#include <string>

namespace vt::daemon {

// The directory part of path: "." when it has none, "/" for a name right below the root.
std::string directory_of(const std::string& path);

// False, after logging why, when dir is a symbolic link, is not a directory, or belongs to a
// user other than root and the daemon's own. A directory that does not exist yet passes: the
// daemon makes it itself.
bool trusted_directory(const std::string& dir);

} // namespace vt::daemon
