// Gets and sets of values: the get request and its tree answer, the string, UTF-8 and buffer
// forms made from it, and the set of an encoded tree.
#include "legacy_fixture.h"

#include <vantrel/datarep.h>

#include <glib.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace legacytest;

namespace {

// One encoded custom scalar: totalLength, nameLength, name, valueLength, text.
std::string scalar_element(const std::string& type, const std::string& text)
{
    // 6 is the three length fields, the first counting itself: "string" with "abc" gives 6 + 6 + 3
    // = 15.
    return le16(static_cast<unsigned>(6 + type.size() + text.size())) + str16(type) + str16(text);
}

// The 8 is two length fields and a kind of four letters, so this works for "LIST" and "HASH" but
// not for a kind of another length.
std::string container_element(const std::string& kind, const std::string& body)
{
    return le16(static_cast<unsigned>(8 + body.size())) + str16(kind) + body;
}

// A get answer carrying one element with its own length field.
std::string tree_answer(const std::string& element)
{
    // Two lengths follow each other: the one added here and the element's own. For a well-formed
    // answer both have the same value.
    return legacy_answer(0, str16(element));
}

std::string get_request(const std::string& name)
{
    // 13 is the length 2, the nine bytes from the command to quiet, and the name's length 2; a
    // name of one character makes 14.
    return le16(static_cast<unsigned>(name.size() + 13)) +
           b({0, 3, 0, 0xab, 0x34, 0x12, 0x78, 0x56, 0x01}) + str16(name);
}

// Makes a tree of one scalar. The caller owns it and either clears it or puts it into a container
// that is cleared later.
Data* custom(const char* type, const char* text)
{
    Data* d = legacy_drep_createData();
    EXPECT_EQ(legacy_drep_initializeScalar(d, SCALAR_CUSTOM, type), 0);
    EXPECT_EQ(legacy_drep_assignStringToCustom(d, text, nullptr), 0);
    return d;
}

TEST_F(LegacyTest, GetComplexParamBytesAndStatuses)
{
    // A hash entry is its key as a string followed by the value's element: 8 + (2 + 4) + 15 = 29.
    const std::string hash =
        container_element("HASH", str16("name") + scalar_element("string", "abc"));
    ASSERT_EQ(hash.size(), 29u); // the worked example of the encoding
    struct Case {
        const char* name;
        std::string answer;
        int err;
        const char* type; // of the tree returned, nullptr: none
    };
    // Statuses 3 and 16 have their own results, -5 and -2. Status 4 falls to -1 here, although a
    // set of a string turns it into -6.
    const std::vector<Case> cases = {
        {"hash", tree_answer(hash), 0, "HASH"},
        {"scalar", tree_answer(scalar_element("ip", "10.0.0.1")), 0, "ip"},
        {"refused", legacy_answer(3), -5, nullptr},
        {"no such parameter", legacy_answer(16), -2, nullptr},
        {"other status", legacy_answer(4), -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLegacyDaemon fake;
        fake.expect(get_request("root.Net.Host"), c.answer);
        int err = 99;
        Data* d = legacy_cli_getComplexParam("root.Net.Host", &opt, &err);
        EXPECT_EQ(err, c.err);
        if (c.type) {
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(legacy_drep_getDatatypeName(d), c.type);
        } else {
            EXPECT_EQ(d, nullptr);
        }
        if (d && std::string(c.type) == "HASH") {
            // Looks up the child by its key, which shows that the nested element was decoded and
            // not just the container's type.
            char* v = legacy_drep_getStringFromCustom(legacy_drep_getHashValue(d, "name"), nullptr);
            EXPECT_STREQ(v, "abc");
            // Strings from this call go to std::free, those from the client calls to g_free.
            std::free(v);
        }
        legacy_drep_recursiveClearData(d);
        expect_clean(fake);
    }
    int err = 0;
    EXPECT_EQ(legacy_cli_getComplexParam(nullptr, &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
}

// Answers whose lengths do not add up are refused with -1, nothing leaks (the leak checker of the
// test build sees every tree made on the way) and nothing past the payload is read.
TEST_F(LegacyTest, GetAnswersThatLieAreRefused)
{
    const std::string s = scalar_element("string", "abc"); // 15 bytes
    const std::string list = container_element("LIST", s); // 23 bytes
    struct Case {
        const char* name;
        std::string answer;
    };
    // The first answers play the outer length against the element's: 17 or 14 around a scalar of
    // 15, 23 around a list that claims 60, 19 around a list cut short of its 23. Then a name of
    // 200 or a value of 90 reaches past a 15-byte element. The last three have correct lengths but
    // bad contents; "INT" fails although "int" is a known type. In the final one a good child
    // comes first, so a partly built tree has to be dropped.
    const std::vector<Case> cases = {
        {"no length field", legacy_answer(0, b({3}))},
        {"length past payload", legacy_answer(0, le16(40) + s)},
        {"tree shorter than length", legacy_answer(0, le16(17) + s + b({0, 0}))},
        {"tree longer than length", legacy_answer(0, le16(14) + s)},
        {"list claims more than length", legacy_answer(0, le16(23) + le16(60) + list.substr(2))},
        {"list shorter than its length field",
         legacy_answer(0, le16(19) + container_element("LIST", s).substr(0, 19))},
        {"name past element",
         legacy_answer(0, str16(le16(15) + le16(200) + "string" + str16("abc")))},
        {"value past element",
         legacy_answer(0, str16(le16(15) + str16("string") + le16(90) + "abc"))},
        {"unknown type", tree_answer(scalar_element("INT", "7"))},
        {"value the type refuses", tree_answer(scalar_element("weekdays", "Funday"))},
        {"list with a bad child",
         tree_answer(container_element("LIST", s + scalar_element("nope", "x")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLegacyDaemon fake;
        fake.expect(get_request("p"), c.answer);
        int err = 99;
        EXPECT_EQ(legacy_cli_getComplexParam("p", &opt, &err), nullptr);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(fake.connections(), 1u); // refused, not resent
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, StringGetsOfScalarsAndContainers)
{
    const std::string list = container_element("LIST", scalar_element("int", "42"));
    const std::string hash = container_element("HASH", "");
    // The request bytes are the same throughout, so the order of the script alone decides which
    // call gets which answer: four for the loop, one for the UTF-8 get and two for the buffer get.
    FakeLegacyDaemon fake;
    fake.expect(get_request("a"), tree_answer(scalar_element("string", "abc")));
    fake.expect(get_request("a"), tree_answer(list));
    fake.expect(get_request("a"), tree_answer(hash));
    fake.expect(get_request("a"), legacy_answer(16));
    fake.expect(get_request("a"), tree_answer(list)); // utf8
    fake.expect(get_request("a"), tree_answer(hash)); // buf
    fake.expect(get_request("a"), legacy_answer(3));  // buf

    // A container has no string form and gives -1, even when it is empty; a missing parameter
    // stays distinct with -2.
    const std::vector<std::pair<const char*, int>> expected = {
        {"abc", 0}, {nullptr, -1}, {nullptr, -1}, {nullptr, -2}};
    for (const auto& [value, code] : expected) {
        int err = 99;
        char* v = legacy_cli_getCustomParam("a", &opt, &err);
        EXPECT_EQ(err, code);
        if (value) {
            EXPECT_STREQ(v, value);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        g_free(v);
    }
    int err = 99;
    EXPECT_EQ(legacy_cli_getCustomParam_utf8("a", &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    char buf[16];
    // The buffer form returns -1 for every failure here, and only err tells the container (-1)
    // from the refusal (-5).
    EXPECT_EQ(legacy_cli_getCustomParamToBuf("a", &opt, &err, buf, sizeof buf), -1);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(legacy_cli_getCustomParamToBuf("a", &opt, &err, buf, sizeof buf), -1);
    EXPECT_EQ(err, -5);
    err = 0;
    EXPECT_EQ(legacy_cli_getCustomParam(nullptr, &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    expect_clean(fake);
}

TEST_F(LegacyTest, Utf8GetConvertsLatin1AndKeepsUtf8)
{
    FakeLegacyDaemon fake;
    // A lone e9 is not valid UTF-8, so it is taken as Latin-1 and becomes c3 a9.
    fake.expect(get_request("a"), tree_answer(scalar_element("string", "\xe9")));
    // Already valid UTF-8. Converting it again would turn the two bytes of the last letter into
    // four.
    fake.expect(get_request("a"), tree_answer(scalar_element("string", "caf\xc3\xa9")));
    fake.expect(get_request("a"), legacy_answer(16));
    int err = 99;
    char* v = legacy_cli_getCustomParam_utf8("a", &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(v, "\xc3\xa9");
    g_free(v);
    v = legacy_cli_getCustomParam_utf8("a", &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(v, "caf\xc3\xa9");
    g_free(v);
    EXPECT_EQ(legacy_cli_getCustomParam_utf8("a", &opt, &err), nullptr);
    EXPECT_EQ(err, -2);
    expect_clean(fake);
}

TEST_F(LegacyTest, BufferGetReportsTheTypesLengthOrTooSmall)
{
    struct Case {
        std::string element;
        // size is what the call is told about the buffer, result its return value and err the code
        // it leaves.
        int size, result, err;
        const char* text;
    };
    // "abc" needs 3 + 1 bytes and returns 4, so a size of 3 is too small. An int asks for 12 bytes
    // even for one digit and then returns 1, so the room needed cannot be worked out from the
    // value returned.
    const std::vector<Case> cases = {
        {scalar_element("string", "abc"), 4, 4, 0, "abc"}, // the NUL counted
        {scalar_element("string", "abc"), 3, -1, -3, nullptr},
        {scalar_element("int", "7"), 12, 1, 0, "7"}, // not counted
        {scalar_element("int", "7"), 11, -1, -3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        FakeLegacyDaemon fake;
        fake.expect(get_request("a"), tree_answer(c.element));
        // Larger than the sizes passed, so the refusals come from the size argument and not from
        // the array.
        char buf[16] = {};
        int err = 99;
        EXPECT_EQ(legacy_cli_getCustomParamToBuf("a", &opt, &err, buf, c.size), c.result);
        EXPECT_EQ(err, c.err);
        // What a failed call leaves in the buffer is not checked.
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        }
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, SetComplexParamBytesAndStatuses)
{
    const std::string element =
        container_element("HASH", str16("name") + scalar_element("string", "abc"));
    // Name + element + 16 bytes, as for a string set: 4 + 29 + 16 = 49. The element has a length
    // in front in addition to its own.
    const std::string req = le16(4 + 29 + 16) + b({1, 3, 0}) + identity() + str16("root") +
                            str16(element) + std::string(1, kSync);
    // Status 3 and 4 both give -1 here, while the string set tells them apart as -5 and -6.
    for (auto [status, code] :
         std::vector<std::pair<int, int>>{{0, 0}, {3, -1}, {4, -1}, {16, -1}}) {
        SCOPED_TRACE(status);
        Data* hash = legacy_drep_createData();
        ASSERT_EQ(legacy_drep_initializeHash(hash), 0);
        // The scalar is not cleared by itself; it goes with the recursive clear of the hash.
        legacy_drep_setHashValue(hash, custom("string", "abc"), "name");
        FakeLegacyDaemon fake;
        fake.expect(req, legacy_answer(static_cast<uint8_t>(status)));
        int err = 99;
        legacy_cli_setComplexParam("root", hash, &opt, &err);
        EXPECT_EQ(err, code);
        legacy_drep_recursiveClearData(hash); // still the caller's
        expect_clean(fake);
    }
}

TEST_F(LegacyTest, SetComplexParamRefusesWhatCannotBeSent)
{
    FakeLegacyDaemon fake; // nothing may arrive
    Data* plain = legacy_drep_createData();
    ASSERT_EQ(legacy_drep_initializeScalar(plain, SCALAR_INT, nullptr), 0);
    int err = 0;
    legacy_cli_setComplexParam("p", plain, &opt, &err); // no encoding for a plain int
    EXPECT_EQ(err, -1);
    legacy_drep_recursiveClearData(plain);
    err = 0;
    legacy_cli_setComplexParam("p", nullptr, &opt, &err);
    EXPECT_EQ(err, -1);
    // Both refusals came before anything was sent.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(fake.problems().empty());
}

TEST_F(LegacyTest, TreeRequestLengthLimitsAtTheirBoundary)
{
    FakeLegacyDaemon fake;
    // With status 16 a get that was sent ends in -2, so it differs from the -1 of a get that was
    // refused locally.
    fake.set_handler([](const std::string&, uint64_t) { return legacy_answer(16); });
    int err = 0;
    // Get: a name of 65522 characters makes a 65535-byte request; one more is refused.
    EXPECT_EQ(legacy_cli_getComplexParam(std::string(65522, 'n').c_str(), &opt, &err), nullptr);
    EXPECT_EQ(err, -2);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests().back().size(), 65535u);
    EXPECT_EQ(logged("The parameter name is too long.", LOG_ERR), 0u);
    EXPECT_EQ(legacy_cli_getComplexParam(std::string(65523, 'n').c_str(), &opt, &err), nullptr);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(logged("The parameter name is too long.", LOG_ERR), 1u);
    EXPECT_EQ(fake.requests().size(), 1u);

    // Complex set: N + D + 16 = 65535 goes out; one more is refused without a message.
    Data* v = custom("string", "abc"); // D = 15
    // Drops the message left by the refused get, since the log must be empty at the end.
    SyslogCapture::get().clear();
    // 65504 characters: 65504 + 15 + 16 = 65535.
    legacy_cli_setComplexParam(std::string(65535 - 16 - 15, 'n').c_str(), v, &opt, &err);
    EXPECT_EQ(err, -1); // status 16
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests().back().size(), 65535u);
    err = 0;
    legacy_cli_setComplexParam(std::string(65535 - 16 - 15 + 1, 'n').c_str(), v, &opt, &err);
    // The same -1 as for the request that was answered, so the count on the next line is what
    // proves that nothing was sent.
    EXPECT_EQ(err, -1);
    EXPECT_EQ(fake.requests().size(), 2u);
    SyslogCapture::get().sync();
    EXPECT_TRUE(SyslogCapture::get().entries().empty());
    legacy_drep_recursiveClearData(v);
    EXPECT_TRUE(fake.problems().empty());
}

} // namespace
