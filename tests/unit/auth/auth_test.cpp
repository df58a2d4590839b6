// Access control: the user table built from the sandbox's password and group databases, and the
// decision on access-control texts.
#include <vantrel/auth.h>

#include "harness/accounts.h"
#include "harness/glib_log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using vt::harness::GlibLogCapture;
using vt::harness::Group;
using vt::harness::User;
using vt::harness::write_group;
using vt::harness::write_passwd;

namespace {

// Each test runs on a small set of accounts written by SetUp, with the table dropped so that the
// next lookup builds it from those files. auth_get_grouplist_for_uid turns a uid into a list of
// group names, and auth_verify_access weighs such a list and a mode against a text of name:mask
// pieces. The mode numbers are not bit positions: create is mode 2 but mask bit 0x8, and delete is
// mode 3 but bit 0x4. A changed account file takes effect only after auth_cleanup, and log capture
// shows whether a case was silent or warned.
constexpr unsigned kRead = 0, kWrite = 1, kCreate = 2, kDelete = 3;

// Copies the names, so the caller still owns the list and must free it. A null list gives an empty
// vector.
std::vector<std::string> to_vector(GList* list)
{
    std::vector<std::string> out;
    for (GList* l = list; l; l = l->next)
        out.emplace_back(static_cast<const char*>(l->data));
    return out;
}

// A list of group names owned by the test.
struct Groups {
    // Each name is duplicated because the destructor frees the elements with g_free, which must
    // not be handed string literals.
    explicit Groups(std::initializer_list<const char*> names)
    {
        for (const char* n : names)
            list = g_list_append(list, g_strdup(n));
    }
    ~Groups() { g_list_free_full(list, g_free); }
    // A copy would free the same list twice.
    Groups(const Groups&) = delete;
    Groups& operator=(const Groups&) = delete;
    GList* list = nullptr;
};

class Auth : public vt::harness::AccountsTest {
  protected:
    void SetUp() override
    {
        // The fields are name, uid and primary gid. alice and carol share gid 1000.
        write_passwd(
            {{"root", 0, 0}, {"alice", 1000, 1000}, {"bob", 1001, 1001}, {"carol", 1002, 1000}});
        // The order of the groups and the odd members matter: alice is in her own primary group,
        // and nobody-here has no account, which must cause no warning.
        write_group({{"root", 0, {}},
                     {"alice", 1000, {"alice"}},
                     {"bob", 1001, {}},
                     {"admin", 2000, {"alice", "nobody-here"}},
                     {"operator", 2001, {"bob", "alice"}}});
        auth_cleanup();
    }
    void TearDown() override
    {
        // Dropped here too, so that no table built from these accounts outlives the test.
        auth_cleanup();
        AccountsTest::TearDown();
    }
    GlibLogCapture log_;
};

TEST_F(Auth, GroupListHasPrimaryFirstThenSupplementaryInGroupFileOrderEachOnce)
{
    GList* g = auth_get_grouplist_for_uid(1000);
    // alice is listed as a member of her own primary group: the name appears once.
    EXPECT_THAT(to_vector(g), testing::ElementsAre("alice", "admin", "operator"));
    g_list_free_full(g, g_free);

    g = auth_get_grouplist_for_uid(1001);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("bob", "operator"));
    g_list_free_full(g, g_free);

    // Two accounts with the same primary group each get it.
    g = auth_get_grouplist_for_uid(1002);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("alice"));
    g_list_free_full(g, g_free);

    // An unknown uid gives null, which GLib also uses for the empty list, and it is not logged.
    EXPECT_EQ(auth_get_grouplist_for_uid(4242), nullptr);
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(Auth, MissingPrimaryGroupIsWarnedAndTheAccountKeepsItsSupplementaryGroups)
{
    // No group has gid 5555, so the primary name cannot be found, while admin still lists dave as
    // a member.
    write_passwd({{"dave", 1003, 5555}});
    write_group({{"admin", 2000, {"dave"}}});
    auth_cleanup();
    GList* g = auth_get_grouplist_for_uid(1003);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("admin"));
    g_list_free_full(g, g_free);
    auto entries = log_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, unsigned(G_LOG_LEVEL_WARNING));
    EXPECT_EQ(entries[0].domain, "");
    EXPECT_THAT(entries[0].message,
                testing::StartsWith("failed for uid '1003' to find group entry for gid '5555': '"));
}

TEST_F(Auth, LaterAccountWithTheSameUidReplacesTheEarlierOne)
{
    // The group file from SetUp is still in place, so gid 1000 is alice and 1001 is bob. The
    // answer bob therefore shows that the second account won.
    write_passwd({{"first", 1500, 1000}, {"second", 1500, 1001}});
    auth_cleanup();
    GList* g = auth_get_grouplist_for_uid(1500);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("bob"));
    g_list_free_full(g, g_free);
}

TEST_F(Auth, DecisionsByModeMaskAndGroup)
{
    // A piece with an empty name applies to everybody. In "admin:f;operator:3;:1" the operator
    // group gets 3, which is read (1) plus write (2), so create (8) is refused; users matches only
    // the last piece and may just read.
    struct Row {
        const char* text;
        std::vector<const char*> groups;
        unsigned mode;
        int allowed;
    } rows[] = {
        {"admin:f;operator:3;:1", {"operator"}, kRead, 1},
        {"admin:f;operator:3;:1", {"operator"}, kWrite, 1},
        {"admin:f;operator:3;:1", {"operator"}, kCreate, 0},
        {"admin:f;operator:3;:1", {"operator"}, kDelete, 0},
        {"admin:f;operator:3;:1", {"users"}, kRead, 1},
        {"admin:f;operator:3;:1", {"users"}, kWrite, 0},
        {"admin:f;operator:3;:1", {}, kRead, 1},
        {"admin:f;operator:3;:1", {"admin"}, kRead, 1},
        {"admin:f;operator:3;:1", {"admin"}, kWrite, 1},
        {"admin:f;operator:3;:1", {"admin"}, kCreate, 1},
        {"admin:f;operator:3;:1", {"admin"}, kDelete, 1},
        // create is 0x8, delete 0x4
        {"admin:8", {"admin"}, kCreate, 1},
        {"admin:8", {"admin"}, kDelete, 0},
        {"admin:4", {"admin"}, kDelete, 1},
        {"admin:4", {"admin"}, kCreate, 0},
        // empty pieces and leading blanks
        {";; admin:2", {"admin"}, kWrite, 1},
        {"\t admin:2", {"admin"}, kWrite, 1},
        // scanf hexadecimal: 0x prefix, blanks after ':', trailing text ignored
        {"admin:0x2", {"admin"}, kWrite, 1},
        {"admin: 2", {"admin"}, kWrite, 1},
        {"admin:2junk", {"admin"}, kWrite, 1},
        {":3", {}, kWrite, 1},
        // exact, case-sensitive group comparison
        {"Admin:f", {"admin"}, kRead, 0},
        // modes above 3 match nothing, even for everybody
        {":f", {}, 4, 0},
        {"", {"admin"}, kRead, 0},
        {";;", {"admin"}, kRead, 0},
        // a group name of 32 characters is accepted
        {"abcdefghijklmnopqrstuvwxyz012345:1", {"abcdefghijklmnopqrstuvwxyz012345"}, kRead, 1},
    };
    for (const auto& r : rows) {
        // A fresh list for each row. A row without groups passes a null list.
        Groups groups{};
        for (const char* g : r.groups)
            groups.list = g_list_append(groups.list, g_strdup(g));
        EXPECT_EQ(auth_verify_access(r.mode, r.text, groups.list), r.allowed)
            << "text '" << r.text << "' mode " << r.mode;
    }
    // Refusals in this table are silent, even for an empty text or one made of separators only.
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(Auth, MalformedPieceIsWarnedAndRefusesAtOnce)
{
    // piece is the part quoted in the warning, without its leading blanks: " admin:" is reported
    // as "admin:".
    struct Row {
        const char* text;
        const char* piece;
    } rows[] = {
        {"admin", "admin"},
        {"admin;:1", "admin"},                     // later pieces are not looked at
        {"operator:1; admin:", "admin:"},          // no mask
        {":zz;:1", ":zz"},                         // no hexadecimal digit
        {"abcdefghijklmnopqrstuvwxyz0123456:1;:1", // 33 characters
         "abcdefghijklmnopqrstuvwxyz0123456:1"},
    };
    for (const auto& r : rows) {
        // Each row counts its own warnings, so those of the row before must go first.
        log_.clear();
        // The caller belongs to both named groups, so a refusal comes from the format and not from
        // a missing membership.
        Groups groups{"admin", "abcdefghijklmnopqrstuvwxyz0123456"};
        EXPECT_EQ(auth_verify_access(kRead, r.text, groups.list), 0) << r.text;
        // For "operator:1; admin:" this gives "Bad format for accesscontrol: 'operator:1; admin:
        // (admin:)'", the whole text first and then the bad piece.
        std::string expected =
            std::string("Bad format for accesscontrol: '") + r.text + " (" + r.piece + ")'";
        EXPECT_EQ(log_.count(G_LOG_LEVEL_WARNING, expected), 1u) << expected;
        EXPECT_EQ(log_.entries().size(), 1u);
    }
}

TEST_F(Auth, CleanupThenInitSeesChangedAccountsAndMemberships)
{
    // Builds the table explicitly; the other lookups here rely on the first call after a cleanup
    // to do it.
    auth_init();
    GList* g = auth_get_grouplist_for_uid(1001);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("bob", "operator"));
    g_list_free_full(g, g_free);

    write_group({{"bob", 1001, {}}, {"admin", 2000, {"bob"}}});
    write_passwd({{"bob", 1001, 1001}, {"erin", 1004, 2000}});
    // The table stays as built until it is rebuilt.
    g = auth_get_grouplist_for_uid(1001);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("bob", "operator"));
    g_list_free_full(g, g_free);
    // erin is in the new file but not in the table built before it was written.
    EXPECT_EQ(auth_get_grouplist_for_uid(1004), nullptr);

    // The cleanup must come before auth_init for the new files to be read.
    auth_cleanup();
    auth_init();
    g = auth_get_grouplist_for_uid(1001);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("bob", "admin"));
    g_list_free_full(g, g_free);
    g = auth_get_grouplist_for_uid(1004);
    EXPECT_THAT(to_vector(g), testing::ElementsAre("admin"));
    g_list_free_full(g, g_free);
}

TEST_F(Auth, CallerGroupListFeedsTheDecision)
{
    // The list is passed on unchanged as bob, operator. The mask 2 holds the write bit but not
    // 0x8, so create is refused.
    GList* g = auth_get_grouplist_for_uid(1001);
    EXPECT_EQ(auth_verify_access(kWrite, "admin:f;operator:2", g), 1);
    EXPECT_EQ(auth_verify_access(kCreate, "admin:f;operator:2", g), 0);
    g_list_free_full(g, g_free);
}

TEST_F(Auth, LockIsRecursiveAndSharedWithCallers)
{
    // The calls below run while this thread already holds the lock. With a lock that is not
    // recursive, one that takes it again would hang here.
    g_rec_mutex_lock(&auth_lock);
    auth_init();
    Groups groups{"admin"};
    EXPECT_EQ(auth_verify_access(kRead, "admin:1", groups.list), 1);
    auth_cleanup();
    g_rec_mutex_unlock(&auth_lock);
}

} // namespace
