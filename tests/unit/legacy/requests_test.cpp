// The requests that carry strings: their exact bytes, how each status and each malformed answer
// is turned into a result, and the length limits at their boundary.
#include "legacy_fixture.h"

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

using namespace legacytest;

namespace {

// ---- statuses, per command

struct StatusCase {
    uint8_t status;
    // Expected in err after the call. The tests preset err to 99, so a call that leaves it alone
    // fails.
    int err;
};

TEST_F(LegacyTest, SetCustomParamBytesAndStatuses)
{
    // The request is name + value + 16 bytes: length 2, three bytes from the command on, identity
    // 6, two string lengths of 2 each, and the closing sync byte. Here that is 8 + 2 + 16 = 26.
    const std::string req = le16(8 + 2 + 16) + b({1, 0, 2}) + identity() + str16("root.A.B") +
                            str16("v1") + std::string(1, kSync);
    // Statuses 3, 4 and 5 have results of their own and the others tried give -1, even 16, which a
    // get reports as -2. Naming the type in the first entry gives the braced list its element
    // type.
    for (StatusCase c : {StatusCase{0, 0}, {3, -5}, {4, -6}, {5, -7}, {16, -1}, {1, -1}}) {
        SCOPED_TRACE(c.status);
        FakeLegacyDaemon fake;
        fake.expect(req, legacy_answer(c.status));
        int err = 99;
        legacy_cli_setCustomParam("root.A.B", "v1", &opt, &err);
        EXPECT_EQ(err, c.err);
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, SyncBytesAndStatuses)
{
    // A sync has no special result for status 3: it gives -1, where a set of a string gives -5.
    for (StatusCase c : {StatusCase{0, 0}, {3, -1}, {16, -1}}) {
        FakeLegacyDaemon fake;
        // The whole request is four bytes: the length 4, the command and the sync byte. It carries
        // no identity.
        fake.expect(b({4, 0, 2, kSync}), legacy_answer(c.status));
        int err = 99;
        legacy_cli_sync(&opt, &err);
        EXPECT_EQ(err, c.err);
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, DeleteGroupBytesAndStatuses)
{
    // Path + 12 bytes: length 2, command 1, identity 6, string length 2 and the sync byte, so 9 +
    // 12 = 21.
    const std::string req =
        le16(9 + 12) + b({7}) + identity() + str16("root.G.I1") + std::string(1, kSync);
    // Only status 3 is told apart here; 16 and 6 both fall to -1.
    for (StatusCase c : {StatusCase{0, 0}, {3, -5}, {16, -1}, {6, -1}}) {
        FakeLegacyDaemon fake;
        fake.expect(req, legacy_answer(c.status));
        int err = 99;
        legacy_cli_deleteGroup("root.G.I1", &opt, &err);
        EXPECT_EQ(err, c.err);
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, DeleteDynamicGroupIsDeleteGroupWithANotice)
{
    // The bytes are those of a plain delete, so the daemon cannot tell which of the two functions
    // was called.
    const std::string req =
        le16(9 + 12) + b({7}) + identity() + str16("root.G.I1") + std::string(1, kSync);
    FakeLegacyDaemon fake;
    // A failing status is scripted so that the test also shows the delete's result, -5, coming
    // through unchanged.
    fake.expect(req, legacy_answer(3));
    int err = 99;
    legacy_cli_deleteDynamicGroup("root.G.I1", &opt, &err);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(logged("**Function 'legacy_cli_deleteDynamicGroup()' obsolete!!** Use "
                     "'legacy_cli_deleteGroup()' instead",
                     LOG_INFO),
              1u);
    SyslogCapture::get().sync();
    // The notice is the one message in the log: the refused delete adds none of its own.
    EXPECT_EQ(SyslogCapture::get().entries().size(), 1u);
    expect_clean(fake);
}

TEST_F(LegacyTest, ReadGroupFileBytesAndStatuses)
{
    // No daemonFlags in this one: uid, gid, quiet, then the file name.
    const std::string req =
        le16(10 + 10) + b({8, 0x34, 0x12, 0x78, 0x56, 0x01}) + str16("/tmp/g.txt");
    // The length is 10 + 10: length 2, command 1, uid and gid 2 each with the low byte first,
    // quiet 1, string length 2 and ten characters. The request ends with the file name, without a
    // sync byte.
    for (StatusCase c : {StatusCase{0, 0}, {3, -5}, {16, -1}}) {
        FakeLegacyDaemon fake;
        fake.expect(req, legacy_answer(c.status));
        int err = 99;
        legacy_cli_readGroupFile("/tmp/g.txt", &opt, &err);
        EXPECT_EQ(err, c.err);
        expect_clean(fake);
    }
    // The fakes of the loop are gone by now, so this call has no daemon to ask.
    int err = 0;
    legacy_cli_readGroupFile(nullptr, &opt, &err);
    EXPECT_EQ(err, -1);
}

TEST_F(LegacyTest, ParamOptionBytesAnswersAndLies)
{
    // 22 bytes: length 2, two bytes from the command on, 2 + 8 for the name, a zero byte, 2 + 4
    // for the option and a last zero byte.
    const std::string req =
        le16(8 + 4 + 10) + b({4, 0xab}) + str16("root.A.B") + b({0}) + str16("type") + b({0});
    struct Case {
        const char* name;
        std::string answer;
        int err;
        const char* value; // nullptr: no result
    };
    // The two lying answers claim 40 bytes where 5 follow, and offer one byte where the length
    // needs two. An empty text is a valid value, so it must come back as an empty string and not
    // as null.
    const std::vector<Case> cases = {
        {"text", legacy_answer(0, str16("int:min=0;max=9")), 0, "int:min=0;max=9"},
        {"empty text", legacy_answer(0, str16("")), 0, ""},
        {"no such option", legacy_answer(16), -2, nullptr},
        {"refused", legacy_answer(3), -1, nullptr},
        {"length past payload", legacy_answer(0, le16(40) + "short"), -1, nullptr},
        {"no length at all", legacy_answer(0, b({5})), -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLegacyDaemon fake;
        fake.expect(req, c.answer);
        int err = 99;
        char* v = legacy_cli_getParamOption("root.A.B", "type", &opt, &err);
        EXPECT_EQ(err, c.err);
        if (c.value) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        // The caller owns the string and releases it with g_free, which accepts the null of the
        // failed cases.
        g_free(v);
        EXPECT_EQ(fake.connections(), 1u); // a lying answer is refused, not resent
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, CreateDynamicGroupBytesAnswersAndLies)
{
    // Builds 28 bytes: 16 fixed ones, of which inst is two, plus six characters for each path.
    // inst comes as raw bytes so that a case spells out its encoding.
    auto req = [&](int command, std::string inst) {
        return le16(6 + 6 + 16) + b({command}) + identity() + str16("root.G") + inst +
               str16("root.T") + std::string(1, kSync);
    };
    struct Case {
        const char* name;
        int createKind, instance;
        std::string request, answer;
        int err;
        const char* value;
    };
    // createKind selects the command, 6 for 1 and 10 for 0. Instance -1 is sent as ff ff, and 258
    // (0x0102) as 2, 1, which shows the byte order. The returned name must carry its NUL, hence
    // the explicit sizes: "I3" is sent as 3 bytes, and without the NUL it is refused.
    const std::vector<Case> cases = {
        {"any instance", 1, -1, req(6, b({0xff, 0xff})), legacy_answer(0, std::string("I3\0", 3)),
         0, "I3"},
        {"instance 5", 1, 5, req(6, b({5, 0})), legacy_answer(0, std::string("I5\0", 3)), 0, "I5"},
        {"createKind 0", 0, 258, req(10, b({2, 1})), legacy_answer(0, std::string("I258\0", 5)), 0,
         "I258"},
        {"cannot create", 1, -1, req(6, b({0xff, 0xff})), legacy_answer(6), -8, nullptr},
        {"no such group", 1, -1, req(6, b({0xff, 0xff})), legacy_answer(16), -4, nullptr},
        {"refused", 1, -1, req(6, b({0xff, 0xff})), legacy_answer(3), -5, nullptr},
        {"other", 1, -1, req(6, b({0xff, 0xff})), legacy_answer(4), -1, nullptr},
        {"name without NUL", 1, -1, req(6, b({0xff, 0xff})), legacy_answer(0, "I3"), -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLegacyDaemon fake;
        fake.expect(c.request, c.answer);
        // opt belongs to the fixture, so both fields are set again on every turn; otherwise a case
        // would inherit the values of the one before.
        opt.createKind = c.createKind;
        opt.instance = c.instance;
        int err = 99;
        char* v = legacy_cli_createDynamicGroup("root.G", "root.T", &opt, &err);
        EXPECT_EQ(err, c.err);
        if (c.value) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        g_free(v);
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, BadArgumentsFailBeforeAnythingIsSent)
{
    FakeLegacyDaemon fake; // one request scripted, for the last call
    fake.expect(b({4, 0, 2, kSync}), legacy_answer(0));
    int err = 0;
    // -1 is accepted as an instance, as the cases above show; -2 is the first value below it.
    opt.instance = -2;
    EXPECT_EQ(legacy_cli_createDynamicGroup("root.G", "root.T", &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    // Back to a valid instance, so that only the null path can cause the failures that follow.
    opt.instance = -1;
    err = 0;
    EXPECT_EQ(legacy_cli_createDynamicGroup(nullptr, "root.T", &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    err = 0;
    EXPECT_EQ(legacy_cli_createDynamicGroup("root.G", nullptr, &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    // err returns to 0 before each call, since the -1 of the previous one would hide a call that
    // does not set it.
    err = 0;
    legacy_cli_deleteGroup(nullptr, &opt, &err);
    EXPECT_EQ(err, -1);
    err = 0;
    EXPECT_EQ(legacy_cli_getParamOption(nullptr, "type", &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    err = 0;
    legacy_cli_setCustomParam(nullptr, "v", &opt, &err);
    EXPECT_EQ(err, -1);
    err = 0;
    legacy_cli_sync(nullptr, &err);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(fake.requests().empty());
    legacy_cli_sync(&opt, nullptr); // no error out-parameter: still no crash
    // The call without an err pointer still does its work: its request is the first to arrive.
    EXPECT_EQ(fake.requests().size(), 1u);
    expect_clean(fake);
}

// ---- length limits: the longest request (65535 bytes) goes out, one byte more is refused with
// the request's message before anything is sent.

struct LimitCase {
    const char* name;
    size_t overhead; // request bytes besides the variable part
    // Must be logged once as an error for the request that is too long, and not at all for the
    // longest one allowed.
    const char* message;
    // Makes the call with text as the part that varies and releases whatever it returns, so the
    // loop needs to know nothing about result types.
    std::function<void(const std::string& text, Options* o, int* err)> call;
};

TEST_F(LegacyTest, LengthLimitsAtTheirBoundary)
{
    // The second number in an overhead is the length of the fixed other string: "v", "n" and "T"
    // count 1, "type" counts 4. For "set" the longest name is therefore 65535 - 17 = 65518
    // characters, for "option" the longest is 65521.
    const std::vector<LimitCase> cases = {
        {"set", 16 + 1, "Length too long.",
         [](const std::string& t, Options* o, int* e) {
             legacy_cli_setCustomParam(t.c_str(), "v", o, e);
         }},
        {"set value", 16 + 1, "Length too long.",
         [](const std::string& t, Options* o, int* e) {
             legacy_cli_setCustomParam("n", t.c_str(), o, e);
         }},
        {"option", 10 + 4, "Length is too long.",
         [](const std::string& t, Options* o, int* e) {
             g_free(legacy_cli_getParamOption(t.c_str(), "type", o, e));
         }},
        {"create", 16 + 1, "Length is too long.",
         [](const std::string& t, Options* o, int* e) {
             g_free(legacy_cli_createDynamicGroup(t.c_str(), "T", o, e));
         }},
        {"delete", 12, "Group path length is too long.",
         [](const std::string& t, Options* o, int* e) { legacy_cli_deleteGroup(t.c_str(), o, e); }},
        {"group file", 10, "Group file name is too long.",
         [](const std::string& t, Options* o, int* e) {
             legacy_cli_readGroupFile(t.c_str(), o, e);
         }},
        {"parameter step", 8, "The path is too long.",
         [](const std::string& t, Options* o, int* e) {
             GroupContext* c = legacy_cli_getParamsInGroup(t.c_str(), o, e);
             legacy_cli_getParamInGroup(c, o, e);
             legacy_cli_cleanupGroupContext(c);
         }},
        {"child step", 8, "The path is too long.",
         [](const std::string& t, Options* o, int* e) {
             GroupContext* c = legacy_cli_getChildGroupsInGroup(t.c_str(), o, e);
             legacy_cli_getChildGroupInGroup(c, o, e);
             legacy_cli_cleanupGroupContext(c);
         }},
        {"name/value list", 12, "The path is too long.",
         [](const std::string& t, Options* o, int* e) {
             legacy_cli_cleanupNameValueList(legacy_cli_getNameValueList(t.c_str(), o, e));
         }},
    };
    FakeLegacyDaemon fake;
    // Status 3 makes even the requests that fit end in an error, so after those only the bytes and
    // the log are checked, not err.
    fake.set_handler([](const std::string&, uint64_t) { return legacy_answer(3); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t longest = 65535 - c.overhead;
        SyslogCapture::get().clear();
        // One fake serves the whole table, so its request count is compared with the value before
        // the case.
        const size_t before = fake.requests().size();
        int err = 0;
        c.call(std::string(longest, 'x'), &opt, &err);
        // An assertion, because back() below needs a request to be there.
        ASSERT_TRUE(fake.wait_requests(before + 1));
        // 65535 is also the largest value the two-byte length field can hold.
        EXPECT_EQ(fake.requests().back().size(), 65535u);
        EXPECT_EQ(logged(c.message, LOG_ERR), 0u);

        err = 0;
        c.call(std::string(longest + 1, 'x'), &opt, &err);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(logged(c.message, LOG_ERR), 1u);
        // The count has not moved, so the refusal came before sending.
        EXPECT_EQ(fake.requests().size(), before + 1);
    }
    EXPECT_TRUE(fake.problems().empty());
}

} // namespace
