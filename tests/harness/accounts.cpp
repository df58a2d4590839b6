/*
 * Checks that the account file this process sees is the sandbox's private copy, and only then has
 * new text written to that copy. User and Group lists are turned into text, which goes through
 * write_account_file, and that asks shows_own_copy first, so a failed check stops the write.
 * restore_accounts sends the saved host text the same way.
 */
#include "harness/accounts.h"

#include "harness/sandbox.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vt::harness {

::testing::AssertionResult shows_own_copy(const std::string& path, const std::string& copy)
{
    if (!in_sandbox() || copy.empty())
        return ::testing::AssertionFailure() << "this process is not in the test sandbox";
    struct stat shown {
    }, own{};
    if (stat(path.c_str(), &shown) != 0)
        return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
    if (stat(copy.c_str(), &own) != 0)
        return ::testing::AssertionFailure() << copy << ": " << std::strerror(errno);
    // Inode numbers are unique only within one device, so both numbers have to match.
    if (shown.st_dev != own.st_dev || shown.st_ino != own.st_ino)
        return ::testing::AssertionFailure()
               << path << " is not the sandbox's copy " << copy << " (device " << shown.st_dev
               << ", inode " << shown.st_ino << " against " << own.st_dev << ", " << own.st_ino
               << ")";
    return ::testing::AssertionSuccess();
}

namespace {

// The copy that path shows is rewritten, and only when path does show it.
void write_account_file(const char* path, const std::string& copy, const std::string& content)
{
    if (auto own = shows_own_copy(path, copy); !own) {
        ADD_FAILURE() << "Refusing to write " << path << ": " << own.message();
        return;
    }
    write_file(copy, content);
}

} // namespace

void write_passwd_text(const std::string& content)
{
    write_account_file("/etc/passwd", sandbox().passwd, content);
}
void write_group_text(const std::string& content)
{
    write_account_file("/etc/group", sandbox().group, content);
}

void write_passwd(const std::vector<User>& users)
{
    // User{"alice", 1000, 100} gives "alice:x:1000:100::/nonexistent:/usr/sbin/nologin".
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
        // The comma goes before each member but the first: members a and b of group 50 "staff"
        // give "staff:x:50:a,b", and an empty list leaves the line ending in its colon.
        for (size_t i = 0; i < g.members.size(); ++i)
            text += (i ? "," : "") + g.members[i];
        text += "\n";
    }
    write_group_text(text);
}

// A refused passwd write is recorded as a test failure and does not return early from here, so the
// group file is still attempted.
void restore_accounts()
{
    write_passwd_text(sandbox().host_passwd);
    write_group_text(sandbox().host_group);
}

} // namespace vt::harness
