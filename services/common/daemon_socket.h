// The listening socket of a daemon: one instance per socket path, a stale socket replaced, every
// local user allowed to connect (what each peer may do is decided per request).
#pragma once

#include <string>

namespace vt::daemon {

// Creates the socket's directory, takes the lock file beside the socket ("PATH.lock") and checks
// that no instance answers on the path. Returns the lock descriptor, to be held for the daemon's
// life, or -1 after logging why. ident names the daemon in the "already serving" message.
int claim_socket_path(const std::string& path, const char* ident);

// Removes a stale socket at path, then binds a non-blocking listening socket there (mode 0666).
// Returns its descriptor, or -1 after logging why; *bound tells whether the socket file was made.
int listen_on_socket_path(const std::string& path, bool* bound);

} // namespace vt::daemon
