/*
 * Formats users and groups as passwd and group text, which goes through the same two writers that
 * put the host's copies back. Only the listed accounts appear, so a test that needs root lists it
 * too.
 */
#include "harness/accounts.h"

#include "harness/sandbox.h"

namespace vt::harness {

void write_passwd_text(const std::string& content)
{
    write_file("/etc/passwd", content);
}
void write_group_text(const std::string& content)
{
    write_file("/etc/group", content);
}

void write_passwd(const std::vector<User>& users)
{
    std::string text;
    for (const auto& u : users)
        text += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) +
                "::/nonexistent:/usr/sbin/nologin\n";
    write_passwd_text(text);
}

void write_group(const std::vector<Group>& groups)
{
    std::string text;
    for (const auto& g : groups) {
        text += g.name + ":x:" + std::to_string(g.gid) + ":";
        // A comma precedes each member but the first: alice and bob give "alice,bob", and no
        // members leave the field empty.
        for (size_t i = 0; i < g.members.size(); ++i)
            text += (i ? "," : "") + g.members[i];
        text += "\n";
    }
    write_group_text(text);
}

void restore_accounts()
{
    write_passwd_text(sandbox().host_passwd);
    write_group_text(sandbox().host_group);
}

} // namespace vt::harness
