// vantreld's rights, row by row: reads, writes, creates and deletes by root, by members of the
// groups an access text names (through the primary group of the password database and through
// the group database's member lists) and by other users, each a real peer process with those ids.
// The create (0x8) and delete (0x4) rights are given to different groups, so a check of the one
// for the other shows.
#include "harness/accounts.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using vt::test::create_request;
using vt::test::Daemon;
using vt::test::delete_request;
using vt::test::get_request;
using vt::test::kNoSuchIdentity;
using vt::test::set_request;
using vt::test::status_as_peer;

namespace {

constexpr unsigned kUsers = 100, kOwners = 3100, kKeepers = 3101;

struct Peer {
    const char* name;
    unsigned uid, gid;
    std::vector<unsigned> groups; // supplementary, as the peer process carries them
};

// The groups of a uid come from the account databases: olga and kate by their primary group,
// oscar and kurt as members listed in /etc/group.
const Peer kRoot{"root", 0, 0, {}};
const Peer kOlga{"olga", 3001, kOwners, {}};
const Peer kOscar{"oscar", 3002, kUsers, {kOwners}};
const Peer kKate{"kate", 3003, kKeepers, {}};
const Peer kKurt{"kurt", 3004, kUsers, {kKeepers}};
const Peer kEve{"eve", 3005, kUsers, {}};

constexpr const char* kDefinitions = R"([group root.Acl]
Shared string "s0" accessControl="owners:3;:1"
Private string "p0" accessControl="owners:3;keepers:1"

[template Slot]
Name string "slot"

[dynamic root.Slot template=Slot max=16 instances="0 1 2 3 4 5" accessControl="owners:8;keepers:4"]
)";

enum Op { kReadShared, kWriteShared, kReadPrivate, kWritePrivate, kCreate, kDelete };

const char* op_name(Op op)
{
    static const char* const names[] = {"read Shared",   "write Shared", "read Private",
                                        "write Private", "create",       "delete"};
    return names[op];
}

class VantreldAccess : public vt::harness::AccountsTest {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u)
            << "these peers need ids of their own; run as root (./run test does)";
        vt::harness::write_passwd({{"root", 0, 0},
                                   {"olga", kOlga.uid, kOwners},
                                   {"oscar", kOscar.uid, kUsers},
                                   {"kate", kKate.uid, kKeepers},
                                   {"kurt", kKurt.uid, kUsers},
                                   {"eve", kEve.uid, kUsers}});
        vt::harness::write_group({{"root", 0, {}},
                                  {"users", kUsers, {}},
                                  {"owners", kOwners, {"oscar"}},
                                  {"keepers", kKeepers, {"kurt"}}});
        const std::string defs = vt::harness::make_temp_dir("defs") + "/acl.defs";
        vt::harness::write_file(defs, kDefinitions);
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{defs});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    }
    void TearDown() override
    {
        daemon_.reset();
        AccountsTest::TearDown();
    }
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(VantreldAccess, EachRightIsGrantedToTheGroupsItsAccessTextNamesAndToRoot)
{
    struct Row {
        const Peer& peer;
        Op op;
        int status;        // 0 done, 3 refused
        int instance = -1; // what a create makes or a delete removes
    } rows[] = {
        {kRoot, kReadShared, 0},    {kRoot, kWriteShared, 0},  {kRoot, kReadPrivate, 0},
        {kRoot, kWritePrivate, 0},  {kRoot, kCreate, 0, 10},   {kRoot, kDelete, 0, 0},

        {kOlga, kReadShared, 0},    {kOlga, kWriteShared, 0},  {kOlga, kReadPrivate, 0},
        {kOlga, kWritePrivate, 0},  {kOlga, kCreate, 0, 11},   {kOlga, kDelete, 3, 1},

        {kOscar, kReadShared, 0},   {kOscar, kWriteShared, 0}, {kOscar, kReadPrivate, 0},
        {kOscar, kWritePrivate, 0}, {kOscar, kCreate, 0, 12},  {kOscar, kDelete, 3, 2},

        {kKate, kReadShared, 0},    {kKate, kWriteShared, 3},  {kKate, kReadPrivate, 0},
        {kKate, kWritePrivate, 3},  {kKate, kCreate, 3, 13},   {kKate, kDelete, 0, 3},

        {kKurt, kReadShared, 0},    {kKurt, kWriteShared, 3},  {kKurt, kReadPrivate, 0},
        {kKurt, kWritePrivate, 3},  {kKurt, kCreate, 3, 14},   {kKurt, kDelete, 0, 4},

        {kEve, kReadShared, 0},     {kEve, kWriteShared, 3},   {kEve, kReadPrivate, 3},
        {kEve, kWritePrivate, 3},   {kEve, kCreate, 3, 15},    {kEve, kDelete, 3, 5},
    };
    for (const auto& row : rows) {
        const Peer& p = row.peer;
        SCOPED_TRACE(std::string(p.name) + " " + op_name(row.op));
        const std::string value = std::string("by-") + p.name;
        std::string request;
        switch (row.op) {
        case kReadShared:
            request = get_request("root.Acl.Shared", p.uid, p.gid);
            break;
        case kWriteShared:
            request = set_request("root.Acl.Shared", value, p.uid, p.gid);
            break;
        case kReadPrivate:
            request = get_request("root.Acl.Private", p.uid, p.gid);
            break;
        case kWritePrivate:
            request = set_request("root.Acl.Private", value, p.uid, p.gid);
            break;
        case kCreate:
            request = create_request("root.Slot", row.instance, "Slot", p.uid, p.gid);
            break;
        case kDelete:
            request = delete_request("root.Slot.I" + std::to_string(row.instance), p.uid, p.gid);
            break;
        }
        const int status = status_as_peer(request, p.uid, p.gid, p.groups);
        ASSERT_NE(status, kNoSuchIdentity)
            << "the test cannot switch identities; it must run as root (./run test does)";
        EXPECT_EQ(status, row.status);
    }

    // What the refused creates and deletes left alone, and what the granted ones did.
    vt::test::RawClient root;
    for (int n = 0; n < 16; ++n) {
        const bool exists = n == 1 || n == 2 || n == 5 || (n >= 10 && n <= 12);
        std::string answer = root.call(get_request("root.Slot.I" + std::to_string(n) + ".Name"));
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[0], exists ? 0 : 16) << "instance " << n;
    }
}

TEST_F(VantreldAccess, ARootPeerMayActForAUserAndGetsThatUsersRights)
{
    // The same rights through root's requests on behalf of a user: the ids in the request count,
    // not root's own.
    vt::test::RawClient root;
    auto status = [&](const std::string& request) {
        std::string answer = root.call(request);
        return answer.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(answer[0]));
    };
    EXPECT_EQ(status(create_request("root.Slot", 9, "Slot", kOlga.uid, kOwners)), 0);
    EXPECT_EQ(status(delete_request("root.Slot.I9", kOlga.uid, kOwners)), 3);
    EXPECT_EQ(status(create_request("root.Slot", 8, "Slot", kKurt.uid, kUsers)), 3);
    EXPECT_EQ(status(delete_request("root.Slot.I9", kKurt.uid, kUsers)), 0);
    EXPECT_EQ(status(get_request("root.Acl.Private", kEve.uid, kUsers)), 3);
    EXPECT_EQ(status(get_request("root.Acl.Private", kKate.uid, kKeepers)), 0);
    EXPECT_EQ(status(set_request("root.Acl.Private", "x", kKate.uid, kKeepers)), 3);
}

} // namespace
