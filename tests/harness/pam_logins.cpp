// PAM logins inside the sandbox (pam_logins.h).
#include "pam_logins.h"

#include "sandbox.h"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace vt::harness {

std::string set_up_pam_logins(const std::string& dir, const std::vector<PamUser>& users)
{
    // The "!" in the password field matches no password, so these two accounts exist but cannot
    // log in with one.
    std::string shadow_text = "root:!:19000:0:99999:7:::\nnobody:!:19000:0:99999:7:::\n";
    for (const auto& u : users) {
        crypt_data data{};
        const char* hash = crypt_r(u.password.c_str(), "$6$vantreltestsalt$", &data);
        // Depending on the library, crypt_r reports failure by null or by a string that starts
        // with '*', which no valid hash does.
        if (!hash || hash[0] == '*')
            return "crypt_r failed for " + u.name;
        shadow_text += u.name + ":" + hash + ":19000:0:99999:7:::\n";
    }
    const std::string shadow = dir + "/shadow";
    write_file(shadow, shadow_text);
    if (chmod(shadow.c_str(), 0600) != 0)
        return "chmod " + shadow + ": " + strerror(errno);
    // The bind mount only covers the real file, which stays unchanged beneath it.
    if (mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind-mounting the shadow file over /etc/shadow (needs root in the "
                           "process's namespace): ") +
               strerror(errno);
    write_file(dir + "/vantrel-httpd", "auth required pam_unix.so nodelay\n"
                                       "account required pam_unix.so\n");
    return "";
}

void tear_down_pam_logins()
{
    // MNT_DETACH takes the mount out of the tree at once, even while some process still has the
    // file open.
    umount2("/etc/shadow", MNT_DETACH);
}

} // namespace vt::harness
