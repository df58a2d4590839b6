// Logins through PAM inside the sandbox: pam_unix, the device's usual module, against a shadow
// file of the process's own, bind-mounted over /etc/shadow in its private mount namespace (root
// in that namespace is needed, as for the access tests), and a PAM configuration directory for
// vantrel-httpd's --pam-confdir. The users themselves go into the sandbox's passwd and group
// copies (accounts.h).
#pragma once

#include <string>
#include <vector>

namespace vt::harness {

struct PamUser {
    std::string name;
    std::string password;
};

// Writes DIR/shadow with each user's password (SHA-512 crypt), bind-mounts it over /etc/shadow
// and writes DIR/vantrel-httpd (auth and account through pam_unix, without its delay after a
// failure, so that only the server's own brake slows bad logins). Empty on success, else what
// failed.
std::string set_up_pam_logins(const std::string& dir, const std::vector<PamUser>& users);
// Undoes the bind mount.
void tear_down_pam_logins();

} // namespace vt::harness
