// The named error codes and access modes of <vantrel/common.h>: their values, which programs
// compiled against earlier headers rely on, and vantrel_strerror's text for each code.

#include <vantrel/auth.h>
#include <vantrel/common.h>

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

struct Code {
    int code;
    int value;
    const char* text;
};

// Every code a call stores, with its fixed value and its text.
constexpr Code kCodes[] = {
    {VANTREL_OK, 0, "success"},
    {VANTREL_ERR_FAILED, -1, "operation failed"},
    {VANTREL_ERR_NOT_FOUND, -2, "not found"},
    {VANTREL_ERR_BUFFER_TOO_SMALL, -3, "buffer too small"},
    {VANTREL_ERR_NO_SUCH_GROUP, -4, "no such group, instance or template"},
    {VANTREL_ERR_ACCESS, -5, "access refused"},
    {VANTREL_ERR_VALUE, -6, "value refused"},
    {VANTREL_ERR_SET_REFUSED, -7, "set refused"},
    {VANTREL_ERR_CANNOT_CREATE, -8, "instance cannot be created"},
    {VANTREL_ERR_CHANGESET_FAULTS, -9, "change set refused: see its faults"},
    {VANTREL_ERR_CHANGESET_CONFLICT, -10, "change set conflict: an expectation no longer holds"},
    {VANTREL_ERR_CHANGESET_PENDING, -11, "another user's confirmed commit is pending"},
    {VANTREL_ERR_CHANGESET_MAPPED, -12, "mapped names in change sets are not supported yet"},
    {VANTREL_ERR_CHANGESET_UNDO, -13, "a failed change set's mapped writes are not all taken back"},
    {VANTREL_ERR_CHANGESET_FALLBACK, -14,
     "applied one by one: the parameter daemon does not speak change sets"},
};

TEST(ErrorCodes, EveryCodeKeepsItsValueAndHasItsOwnText)
{
    std::set<std::string> seen;
    for (const Code& c : kCodes) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.code, c.value);
        const char* text = vantrel_strerror(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        // Static: the same text every time, nothing to free.
        EXPECT_EQ(vantrel_strerror(c.code), text);
        EXPECT_TRUE(seen.insert(text).second) << "two codes share \"" << text << '"';
    }
    EXPECT_EQ(seen.count("unknown error"), 0u);
}

TEST(ErrorCodes, AValueThatIsNoCodeHasATextToo)
{
    for (int code : {-15, 1, 2, 100, 101, -100, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        const char* text = vantrel_strerror(code);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "unknown error");
    }
}

// The mode names are the modes auth_verify_access takes: each grants exactly its own mask bit
// (0x1 read, 0x2 write, 0x8 create, 0x4 delete), here to everybody (":mask").
TEST(AccessModes, EachNameSelectsItsOwnMaskBit)
{
    struct Mode {
        int mode;
        int value;
        const char* grant;
    };
    const Mode modes[] = {
        {VANTREL_ACCESS_READ, 0, ":1"},
        {VANTREL_ACCESS_WRITE, 1, ":2"},
        {VANTREL_ACCESS_CREATE, 2, ":8"},
        {VANTREL_ACCESS_DELETE, 3, ":4"},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.grant);
        EXPECT_EQ(m.mode, m.value);
        for (const Mode& other : modes)
            EXPECT_EQ(auth_verify_access(static_cast<unsigned>(other.mode), m.grant, nullptr),
                      other.mode == m.mode ? 1 : 0)
                << "mode " << other.mode;
    }
    auth_cleanup();
}

} // namespace
