// The socket's directory as valstashd trusts it: the daemon runs with root's rights outside a
// service manager too, so a directory or lock file another user planted before it started must
// not be followed. A directory it makes is reachable by every user whatever the umask, as the
// socket itself is.
#pragma once

#include <string>

namespace vsd {

// Makes the directory of socket_path when it is missing (each missing component mode 0755,
// set after mkdir so that the umask does not narrow it), then checks it: a directory and not a
// symbolic link, owned by root or by this process's user, and writable by nobody else unless
// sticky. Then opens the lock file beside the socket ("PATH.lock") without following a link,
// creating it when missing, and checks that it is a regular file of the same owners. False
// after logging why.
bool prepare_runtime_dir(const std::string& socket_path);

} // namespace vsd
