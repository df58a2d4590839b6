// Fixtures for the password and group databases inside the sandbox. /etc/passwd and /etc/group
// are bind-mounted files of this process; these helpers rewrite them in place (same inode, so the
// bind mount and file monitors keep seeing the same file), always through the sandbox's private
// copies and only while /etc/passwd and /etc/group show those very copies: otherwise (no
// sandbox, a mount undone or covered) they refuse with a test failure and write nothing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::harness {

struct User {
    std::string name;
    unsigned uid;
    unsigned gid;
};

struct Group {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

// Success when path (as this process sees it) is the same file, device and inode, as copy: the
// sandbox's own bind mount of it.
::testing::AssertionResult shows_own_copy(const std::string& path, const std::string& copy);

void write_passwd(const std::vector<User>& users);
void write_group(const std::vector<Group>& groups);
void write_passwd_text(const std::string& content);
void write_group_text(const std::string& content);
void restore_accounts(); // back to the host's copies

// Restores the host's databases after each test.
class AccountsTest : public ::testing::Test {
  protected:
    void TearDown() override { restore_accounts(); }
};

} // namespace vt::harness
