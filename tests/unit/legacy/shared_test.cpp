// The legacy client as programs see it: through libvantrel.so and its public header only.
#include <vantrel/vantrel.h>

#include "harness/fake_legacy_daemon.h"

#include <gtest/gtest.h>

#include <glib.h>

using namespace vt::harness;

namespace {

// Runs a get, a set and a child group step through the shared library, with request bytes written
// out by hand in place of the fixture's helpers. The three calls must share one connection.
TEST(LegacyShared, GetSetAndListThroughTheSharedLibrary)
{
    FakeLegacyDaemon fake;
    Options o;
    legacy_cli_resetOptions(&o);
    o.uid = 7;
    o.gid = 8;
    const std::string ident = le16(7) + le16(8) + std::string(2, '\0');
    // 15 counts the element itself: 2 + (2 + 6) + (2 + 3).
    const std::string element = le16(15) + str16("string") + str16("abc");
    // The literals hold zero bytes, so they need explicit sizes.
    fake.expect(le16(14) + std::string("\0\3\0\0", 4) + le16(7) + le16(8) + std::string(1, '\0') +
                    str16("a"),
                legacy_answer(0, str16(element)));
    fake.expect(le16(18) + std::string("\1\0\2", 3) + ident + str16("a") + str16("b") +
                    std::string(1, '\0'),
                legacy_answer(4));
    fake.expect(le16(9) + std::string("\5\0", 2) + str16("r") + le16(0), legacy_answer(16));

    int err = 99;
    char* v = legacy_cli_getCustomParam("a", &o, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(v, "abc");
    g_free(v);
    legacy_cli_setCustomParam("a", "b", &o, &err);
    EXPECT_EQ(err, -6);
    GroupContext* ctx = legacy_cli_getChildGroupsInGroup("r", &o, &err);
    ASSERT_NE(ctx, nullptr);
    legacy_cli_getChildGroupInGroup(ctx, &o, &err);
    // Status 16 on a step means the end, hence no error.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ctx->atEnd, 1);
    legacy_cli_cleanupGroupContext(ctx);

    for (const auto& p : fake.problems())
        ADD_FAILURE() << p;
    EXPECT_EQ(fake.pending(), 0u);
    EXPECT_EQ(fake.connections(), 1u);
}

} // namespace
