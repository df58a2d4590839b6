// Listings: opening and stepping group contexts, the name/value list.
#include "legacy_fixture.h"

#include <glib.h>

#include <string>
#include <vector>

using namespace legacytest;

namespace {

// Walks parameter and child group listings one index per step, and fetches a name/value list in
// one request, against a scripted daemon. A test queues the expected requests with their answers,
// then opens a context, steps it and looks at the fields left behind. Opening sends nothing: the
// first request comes from the first step and carries the context's index. Status 0 fills the
// strings and raises the index, while 16 ends the listing without an error and leaves both as they
// were.
std::string step_request(int command, const std::string& group, std::string index)
{
    // The length counts the whole request, its own two bytes included: for "root.Net" 2 + 2 + (2 +
    // 8) + 2 = 16. The index arrives as two raw bytes, low byte first.
    return le16(static_cast<unsigned>(group.size() + 8)) + b({command, 0xab}) + str16(group) +
           index;
}

TEST_F(LegacyTest, ParameterListingStepsUntilTheEnd)
{
    FakeLegacyDaemon fake;
    // A parameter entry is three strings in a row, which land in paramName, paramShortName and
    // paramExtra in that order.
    fake.expect(step_request(3, "root.Net", b({0, 0})),
                legacy_answer(0, str16("root.Net.Host") + str16("Host") + str16("string")));
    fake.expect(step_request(3, "root.Net", b({1, 0})),
                legacy_answer(0, str16("root.Net.Up") + str16("Up") + str16("")));
    // Status 16 is the end of the listing, not a failure. It does not raise the index, so a
    // further step sends index 2 once more and needs a second scripted answer.
    fake.expect(step_request(3, "root.Net", b({2, 0})), legacy_answer(16));
    fake.expect(step_request(3, "root.Net", b({2, 0})), legacy_answer(16)); // asked again

    // 99 is a result none of the calls gives, so a 0 later proves that err was written.
    int err = 99;
    GroupContext* ctx = legacy_cli_getParamsInGroup("root.Net", &opt, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(ctx->group, "root.Net");
    EXPECT_EQ(ctx->listKind, 0);
    EXPECT_EQ(ctx->index, 0);
    EXPECT_EQ(ctx->paramName, nullptr);

    legacy_cli_getParamInGroup(ctx, &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(ctx->paramName, "root.Net.Host");
    EXPECT_STREQ(ctx->paramShortName, "Host");
    EXPECT_STREQ(ctx->paramExtra, "string");
    EXPECT_EQ(ctx->index, 1);

    legacy_cli_getParamInGroup(ctx, &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(ctx->paramName, "root.Net.Up");
    EXPECT_STREQ(ctx->paramShortName, "Up");
    EXPECT_STREQ(ctx->paramExtra, "");
    EXPECT_EQ(ctx->index, 2);
    EXPECT_EQ(ctx->atEnd, 0);

    // atEnd does not stop a later step from asking: both turns reach the daemon and give the same
    // result.
    for (int i = 0; i < 2; ++i) {
        err = 99;
        legacy_cli_getParamInGroup(ctx, &opt, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(ctx->atEnd, 1);
        EXPECT_EQ(ctx->index, 2);
        EXPECT_STREQ(ctx->paramName, "root.Net.Up"); // left as it was
    }
    // A parameter listing leaves the child fields null from start to finish.
    EXPECT_EQ(ctx->childName, nullptr);
    legacy_cli_cleanupGroupContext(ctx);
    expect_clean(fake);
}

TEST_F(LegacyTest, ChildGroupListingAndEmptyFirstStep)
{
    FakeLegacyDaemon fake;
    // A child group entry has two strings, one fewer than a parameter entry.
    fake.expect(step_request(5, "root", b({0, 0})),
                legacy_answer(0, str16("root.Image") + str16("Image")));
    fake.expect(step_request(5, "root", b({1, 0})), legacy_answer(16));
    fake.expect(step_request(3, "root.Empty", b({0, 0})), legacy_answer(16));

    int err = 99;
    GroupContext* ctx = legacy_cli_getChildGroupsInGroup("root", &opt, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->listKind, 1);
    legacy_cli_getChildGroupInGroup(ctx, &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(ctx->childName, "root.Image");
    EXPECT_STREQ(ctx->childShortName, "Image");
    EXPECT_EQ(ctx->paramName, nullptr);
    legacy_cli_getChildGroupInGroup(ctx, &opt, &err);
    EXPECT_EQ(ctx->atEnd, 1);

    // Stepping with the other kind's call sends nothing.
    err = 0;
    legacy_cli_getParamInGroup(ctx, &opt, &err);
    EXPECT_EQ(err, -1);
    legacy_cli_cleanupGroupContext(ctx);

    GroupContext* empty = legacy_cli_getParamsInGroup("root.Empty", &opt, &err);
    // The wrong call comes before the first proper step here, and must not spoil the context: the
    // step after it still sends index 0.
    err = 0;
    legacy_cli_getChildGroupInGroup(empty, &opt, &err);
    EXPECT_EQ(err, -1);
    err = 99;
    legacy_cli_getParamInGroup(empty, &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(empty->atEnd, 1);
    EXPECT_EQ(empty->index, 0);
    // An end at the very first step leaves nothing to keep, so the five strings are still null.
    for (char* s : {empty->paramName, empty->paramShortName, empty->paramExtra, empty->childName,
                    empty->childShortName})
        EXPECT_EQ(s, nullptr);
    legacy_cli_cleanupGroupContext(empty);
    legacy_cli_cleanupGroupContext(nullptr);
    expect_clean(fake);
}

TEST_F(LegacyTest, StepEndsWhereItsSixteenBitIndexRunsOut)
{
    // Index 65535 is the last a step can send; the next step sends nothing (entry 0 again would
    // make the listing endless), fails and ends the listing.
    FakeLegacyDaemon fake;
    fake.expect(step_request(5, "g", b({0xff, 0xff})), legacy_answer(0, str16("a") + str16("b")));
    int err = 99;
    GroupContext* ctx = legacy_cli_getChildGroupsInGroup("g", &opt, &err);
    // Setting the index by hand spares 65535 steps; the step sends whatever the field holds.
    ctx->index = 65535;
    legacy_cli_getChildGroupInGroup(ctx, &opt, &err);
    EXPECT_EQ(err, 0);
    // The field is wider than the two bytes on the wire, so it can hold 65536 and tell "run out"
    // from entry 0.
    EXPECT_EQ(ctx->index, 65536);
    EXPECT_EQ(ctx->atEnd, 0);
    legacy_cli_getChildGroupInGroup(ctx, &opt, &err); // the 65537th step
    // Unlike an end told by status 16, this one is reported as an error, though atEnd is set in
    // both cases.
    EXPECT_EQ(err, -1);
    EXPECT_EQ(ctx->atEnd, 1);
    EXPECT_EQ(ctx->index, 65536);
    EXPECT_STREQ(ctx->childName, "a");
    legacy_cli_cleanupGroupContext(ctx);
    expect_clean(fake);
}

TEST_F(LegacyTest, StepAnswersThatLieOrFailLeaveTheContextAsItWas)
{
    // The second string claims 9 bytes where 2 are left, the third is absent, or one byte stands
    // where a two-byte length belongs. The last answer is well formed but has a status that is
    // neither 0 nor 16.
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"second string past payload", legacy_answer(0, str16("root.X") + le16(9) + "ab")},
        {"third string missing", legacy_answer(0, str16("root.X") + str16("X"))},
        {"length cut", legacy_answer(0, str16("root.X") + b({2}))},
        {"refused", legacy_answer(3)},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        FakeLegacyDaemon fake;
        // A good step goes first so that the context holds strings which a half-read answer could
        // overwrite.
        fake.expect(step_request(3, "root", b({0, 0})),
                    legacy_answer(0, str16("p") + str16("q") + str16("r")));
        // Index 1 is scripted twice because the failed step must not raise it.
        fake.expect(step_request(3, "root", b({1, 0})), answer);
        fake.expect(step_request(3, "root", b({1, 0})),
                    legacy_answer(0, str16("s") + str16("t") + str16("u")));
        int err = 99;
        GroupContext* ctx = legacy_cli_getParamsInGroup("root", &opt, &err);
        legacy_cli_getParamInGroup(ctx, &opt, &err);
        ASSERT_EQ(err, 0);
        legacy_cli_getParamInGroup(ctx, &opt, &err);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(ctx->index, 1);
        EXPECT_STREQ(ctx->paramName, "p");
        EXPECT_STREQ(ctx->paramShortName, "q");
        EXPECT_STREQ(ctx->paramExtra, "r");
        EXPECT_EQ(ctx->atEnd, 0);
        // The context stays usable: the next step repeats the index.
        legacy_cli_getParamInGroup(ctx, &opt, &err);
        EXPECT_EQ(err, 0);
        EXPECT_STREQ(ctx->paramExtra, "u");
        // A malformed answer is no reason to reconnect: the three steps use the same connection.
        EXPECT_EQ(fake.connections(), 1u);
        legacy_cli_cleanupGroupContext(ctx);
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, NameValueListBytesAnswersAndLies)
{
    // 20 bytes in all: length 2, command 1, identity 6, one more byte, and 2 + 8 for the name.
    const std::string req = le16(8 + 12) + b({9}) + identity() + b({0x01}) + str16("root.Net");
    struct Case {
        const char* name;
        std::string answer;
        int err;
        const char* text;
        size_t text_size;
    };
    // The literal is split after \x01 because the b that follows would be read as part of the hex
    // escape. The explicit size 10 is 3 + 1 + 5 and the final NUL, which must be sent too.
    const std::string two("a=1\x01"
                          "b=x y\0",
                          10);
    // The text has to end in a NUL inside the payload. A lone NUL is a valid empty list, while a
    // status with nothing after it is an error. Status 16 has its own result, -2.
    const std::vector<Case> cases = {
        {"two entries", legacy_answer(0, two), 0,
         "a=1\x01"
         "b=x y",
         9},
        {"empty text", legacy_answer(0, std::string(1, '\0')), 0, "", 0},
        {"no such group", legacy_answer(16), -2, nullptr, 0},
        {"refused", legacy_answer(3), -1, nullptr, 0},
        {"status alone", legacy_answer(0), -1, nullptr, 0},
        {"text without NUL", legacy_answer(0, "a=1"), -1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLegacyDaemon fake;
        fake.expect(req, c.answer);
        int err = 99;
        NameValueList* l = legacy_cli_getNameValueList("root.Net", &opt, &err);
        EXPECT_EQ(err, c.err);
        if (c.text) {
            ASSERT_NE(l, nullptr);
            // The buffer keeps the answer from its status byte on, so the text begins one byte in.
            EXPECT_EQ(l->cursor, l->buffer + 1);
            EXPECT_EQ(l->buffer[0], 0); // the status byte
            EXPECT_EQ(std::string(l->cursor), std::string(c.text, c.text_size));
        } else {
            EXPECT_EQ(l, nullptr);
        }
        // Also runs for the refused cases, where the list is null.
        legacy_cli_cleanupNameValueList(l);
        expect_clean(fake);
    }
    legacy_cli_cleanupNameValueList(nullptr);
}

} // namespace
