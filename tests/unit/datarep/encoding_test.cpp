// Byte encoding of data trees: the documented byte examples, limits, malformed input and round
// trips of random trees, through the exported pair and the bounded decoder of the legacy client.
#include "datarep/encoding.h"
#include "tree_helpers.h"

#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <syslog.h>

using namespace vt::test;
using vt::harness::SyslogCapture;

namespace {

// Total length 0x0F = 15, name length 6, "string", text length 3, "abc". Lengths are two bytes,
// low byte first, and the total counts its own two bytes: 2 + 2 + 6 + 2 + 3.
const Bytes kStringAbc = hex("0F 00 06 00 73 74 72 69 6E 67 03 00 61 62 63");
// A hash is its header with the type name "HASH", then records of key length, key and encoded
// value: 8 + 2 + 4 + 15 = 29 = 0x1D.
const Bytes kWorked = hex("1D 00 04 00 48 41 53 48 04 00 6E 61 6D 65") + kStringAbc;
const Bytes kEmptyHash = hex("08 00 04 00 48 41 53 48");
const Bytes kEmptyList = hex("08 00 04 00 4C 49 53 54");
// List children follow the header directly, without keys: 8 + 11 + 16 = 35 = 0x23.
const Bytes kIntIpList = hex("23 00 04 00 4C 49 53 54") + hex("0B 00 03 00 69 6E 74 02 00 34 32") +
                         hex("10 00 02 00 69 70 08 00 31 30 2E 30 2E 30 2E 31");

// The decoder is given no size, so b must hold at least as many bytes as its first two bytes
// announce. The Tree owns the result, which is null on failure.
Tree decode(const Bytes& b, uint32_t* consumed)
{
    return Tree(legacy_drep_buildDataFromBytes(b.data(), consumed));
}

// Unlike decode, this passes the number of bytes at hand, so b may be shorter than the length it
// announces.
Tree decode_bounded(const Bytes& b, size_t* consumed)
{
    return Tree(legacy_drep_decodeBounded(b.data(), b.size(), consumed));
}

TEST(Encoding, WorkedExampleHashEncodesToTheTwentyNineBytesAndBack)
{
    Tree h(hash());
    // The hash takes over the new scalar, so it is not released separately.
    legacy_drep_setHashValue(h.get(), custom("string", "abc"), "name");
    EXPECT_EQ(encode(h.get()), kWorked);

    uint32_t consumed = 0;
    Tree back = decode(kWorked, &consumed);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(consumed, 29u);
    EXPECT_TRUE(same_tree(back.get(), h.get()));
    EXPECT_EQ(encode(back.get()), kWorked);

    // A scalar at the root encodes to the same bytes as it does inside the hash, with no extra
    // wrapping.
    Tree scalar(custom("string", "abc"));
    EXPECT_EQ(encode(scalar.get()), kStringAbc);
}

TEST(Encoding, ReferenceValuesOfEmptyContainersAndTheThirtyFiveByteList)
{
    Tree h(hash()), l(list()), il(list());
    legacy_drep_addToList(il.get(), custom("int", "42"));
    legacy_drep_addToList(il.get(), custom("ip", "10.0.0.1"));
    EXPECT_EQ(encode(h.get()), kEmptyHash);
    EXPECT_EQ(encode(l.get()), kEmptyList);
    EXPECT_EQ(encode(il.get()), kIntIpList);

    struct Row {
        const Bytes* bytes;
        int kind;
    } rows[] = {{&kEmptyHash, DATA_HASH}, {&kEmptyList, DATA_LIST}, {&kIntIpList, DATA_LIST}};
    for (const auto& row : rows) {
        uint32_t consumed = 0;
        Tree t = decode(*row.bytes, &consumed);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kind, row.kind);
        EXPECT_EQ(consumed, row.bytes->size());
        EXPECT_EQ(encode(t.get()), *row.bytes);
    }
    // The byte comparison above would miss a decoder and encoder that make matching mistakes, so
    // the children are also checked by type name, text and order.
    uint32_t consumed = 0;
    Tree t = decode(kIntIpList, &consumed);
    Data* first = legacy_drep_getFirstOfList(t.get());
    EXPECT_STREQ(legacy_drep_getDatatypeName(first), "int");
    EXPECT_EQ(text_of(first), "42");
    Data* second = legacy_drep_getNextToInList(t.get(), first);
    EXPECT_STREQ(legacy_drep_getDatatypeName(second), "ip");
    EXPECT_EQ(text_of(second), "10.0.0.1");
}

TEST(Encoding, NodesWithoutAnEncodingGiveNullAndTheirParentsToo)
{
    // 99 is a marker: it tells a length that was set to 0 from one that was not written at all.
    uint32_t length = 99;
    EXPECT_EQ(legacy_drep_getBytesFromData(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);

    Tree none(legacy_drep_createData());
    length = 99;
    EXPECT_EQ(legacy_drep_getBytesFromData(none.get(), &length), nullptr);
    EXPECT_EQ(length, 0u);

    // A plain SCALAR_INT has no custom type name to put in the bytes, unlike the custom type "int"
    // used in the hash below.
    Tree plain(legacy_drep_createData());
    legacy_drep_initializeScalar(plain.get(), SCALAR_INT, nullptr);
    length = 99;
    EXPECT_EQ(legacy_drep_getBytesFromData(plain.get(), &length), nullptr);
    EXPECT_EQ(length, 0u);

    Tree h(hash());
    legacy_drep_setHashValue(h.get(), custom("int", "1"), "a");
    Data* i = legacy_drep_createData();
    legacy_drep_initializeScalar(i, SCALAR_INT, nullptr);
    legacy_drep_setHashValue(h.get(), i, "b");
    length = 99;
    // The child under "a" could be encoded, but the one under "b" cannot, and no partial result is
    // given.
    EXPECT_EQ(legacy_drep_getBytesFromData(h.get(), &length), nullptr);
    EXPECT_EQ(length, 99u); // left unwritten below the first level

    Tree l(list());
    // The untyped node sits two levels down, so the failure has to pass through the inner list to
    // reach the outer one.
    Data* inner = list();
    legacy_drep_addToList(inner, legacy_drep_createData());
    legacy_drep_addToList(l.get(), inner);
    EXPECT_TRUE(encode(l.get()).empty());
}

TEST(Encoding, ScalarAtTheLengthLimitEncodesAndOneByteMoreIsLogged)
{
    auto& cap = SyslogCapture::get();
    // 65535 - 6 bytes of lengths - 6 for the name "string" = 65523, the longest text this type can
    // carry.
    std::string text(65523, 'x');
    Tree ok(custom("string", text.c_str()));
    Bytes b = encode(ok.get());
    ASSERT_EQ(b.size(), 65535u);
    // Both length bytes are 0xFF, the largest total that two bytes can express.
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xFF);

    cap.clear();
    text.push_back('x');
    Tree over(custom("string", text.c_str()));
    EXPECT_TRUE(encode(over.get()).empty());
    // Nested, the same log and the whole encoding fails.
    Tree l(list());
    legacy_drep_addToList(l.get(), custom("string", text.c_str()));
    EXPECT_TRUE(encode(l.get()).empty());
    cap.sync();
    auto logged = cap.with_text("Length too long in help_scalarToByteString.");
    // One line comes from the scalar at the root and one from the scalar inside the list.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].priority, LOG_ERR);
}

TEST(Encoding, ContainerReachingTheLimitGivesNullWithoutALog)
{
    auto& cap = SyslogCapture::get();
    cap.clear();
    // Records of 2 + 1 + (6 + 6 + 30000) bytes: two fit (60090 with the header), three do not.
    std::string text(30000, 'y');
    Tree h(hash());
    legacy_drep_setHashValue(h.get(), custom("string", text.c_str()), "a");
    legacy_drep_setHashValue(h.get(), custom("string", text.c_str()), "b");
    // Two records of 30015 bytes and the 8-byte header make 60038, still below 65536.
    EXPECT_EQ(encode(h.get()).size(), 8u + 2 * (3 + 30012));
    legacy_drep_setHashValue(h.get(), custom("string", text.c_str()), "c");
    // A third record would bring the total to 90053. Each scalar fits by itself, so the scalar
    // length message is not logged.
    EXPECT_TRUE(encode(h.get()).empty());
    Tree l(list());
    for (int i = 0; i < 3; ++i)
        legacy_drep_addToList(l.get(), custom("string", text.c_str()));
    // List children have no key, yet 8 + 3 * 30012 = 90044 is too long as well.
    EXPECT_TRUE(encode(l.get()).empty());
    cap.sync();
    EXPECT_TRUE(cap.entries().empty());
}

TEST(Decoding, ScalarNamesAndTextsTheTypesRefuseGiveNull)
{
    auto& cap = SyslogCapture::get();
    cap.clear();
    // Builds the bytes by hand so that names and texts the setters might refuse can still reach
    // the decoder. The inner lengths get a zero high byte, so name and text must each stay below
    // 256 characters.
    auto scalar = [](const std::string& name, const std::string& text) {
        Bytes b;
        size_t total = 6 + name.size() + text.size();
        b.push_back(static_cast<unsigned char>(total & 0xff));
        b.push_back(static_cast<unsigned char>(total >> 8));
        b.push_back(static_cast<unsigned char>(name.size()));
        b.push_back(0);
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(static_cast<unsigned char>(text.size()));
        b.push_back(0);
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    // Type names are matched with their case, so "INT" and "String" fail. Whether the text is
    // checked depends on the type: weekdays refuses "Funday", while int accepts "x".
    struct Row {
        const char* name;
        const char* text;
        bool ok;
    } rows[] = {
        {"INT", "1", false},           {"STRING", "x", false},
        {"String", "x", false},        {"nosuchtype", "x", false},
        {"weekdays", "Funday", false}, {"weekdays", "Mon", true},
        {"ip", "1.2.3", false},        {"int", "x", true},
        {"ipaddr", "::1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.text);
        Bytes b = scalar(row.name, row.text);
        uint32_t consumed = 7;
        Tree t = decode(b, &consumed);
        EXPECT_EQ(t != nullptr, row.ok);
        if (row.ok) {
            EXPECT_EQ(consumed, b.size());
            EXPECT_STREQ(legacy_drep_getDatatypeName(t.get()), row.name);
            EXPECT_EQ(t->customFlag, 0);
        } else {
            // On failure the count is left as the caller set it, so it must not be read unless a
            // tree came back.
            EXPECT_EQ(consumed, 7u);
        }
    }
    cap.sync();
    EXPECT_TRUE(cap.entries().empty());
}

TEST(Decoding, RepeatedKeyKeepsTheFirstPlaceWithTheLaterValue)
{
    const Bytes one = hex("0A 00 03 00 69 6E 74 01 00 31");
    const Bytes two = hex("0A 00 03 00 69 6E 74 01 00 32");
    // Three records of 3 + 10 bytes after the 8-byte header give 47 = 0x2F, with "a" as both the
    // first and the last key.
    const Bytes b = hex("2F 00 04 00 48 41 53 48") + hex("01 00 61") + one + hex("01 00 62") + one +
                    hex("01 00 61") + two;
    ASSERT_EQ(b.size(), 0x2Fu);
    uint32_t consumed = 0;
    Tree t = decode(b, &consumed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(consumed, 0x2Fu);
    const char* key = nullptr;
    // A null previous value starts the walk at the first entry. Passing each result back in moves
    // on by one, and null ends it.
    Data* v = legacy_drep_getNextToInHash(t.get(), nullptr, &key);
    EXPECT_STREQ(key, "a");
    EXPECT_EQ(text_of(v), "2");
    v = legacy_drep_getNextToInHash(t.get(), v, &key);
    EXPECT_STREQ(key, "b");
    EXPECT_EQ(legacy_drep_getNextToInHash(t.get(), v, &key), nullptr);
}

TEST(Decoding, RepeatedKeysInALargeHashReplaceInPlaceToo)
{
    // 40 records k0..k39 holding their number, then k3, k39 and k0 again holding 100+.
    auto scalar_int = [](int v) {
        std::string t = std::to_string(v);
        // The total is 6 bytes of lengths, 3 for the name "int" and the digits. The values have at
        // most three digits, so one low byte is enough.
        Bytes b = {static_cast<unsigned char>(9 + t.size()), 0, 3, 0, 'i', 'n', 't',
                   static_cast<unsigned char>(t.size()),     0};
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    auto record = [&](const std::string& key, int v) {
        Bytes b = {static_cast<unsigned char>(key.size()), 0};
        b.insert(b.end(), key.begin(), key.end());
        return b + scalar_int(v);
    };
    Bytes body;
    for (int i = 0; i < 40; ++i)
        body = body + record("k" + std::to_string(i), i);
    body = body + record("k3", 103) + record("k39", 139) + record("k0", 100);
    // The total is not known until the body is complete, so it starts as zero and is patched in
    // below. The size is 677 = 0x02A5, which gives 0xA5 and 0x02.
    Bytes b = hex("00 00 04 00 48 41 53 48") + body;
    b[0] = static_cast<unsigned char>(b.size() & 0xff);
    b[1] = static_cast<unsigned char>(b.size() >> 8);
    uint32_t consumed = 0;
    Tree t = decode(b, &consumed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(consumed, b.size());
    int i = 0;
    const char* key = nullptr;
    // The walk must meet k0 to k39 in their first order. A repeated key that was appended or moved
    // to the end would break the key check or the final count of 40.
    for (Data* v = legacy_drep_getNextToInHash(t.get(), nullptr, &key); v != nullptr;
         v = legacy_drep_getNextToInHash(t.get(), v, &key), ++i) {
        EXPECT_EQ(std::string(key), "k" + std::to_string(i));
        int expected = i == 3 ? 103 : i == 39 ? 139 : i == 0 ? 100 : i;
        EXPECT_EQ(text_of(v), std::to_string(expected)) << key;
    }
    EXPECT_EQ(i, 40);
}

// Every way an inner length can point outside its element: each gives NULL from both decoders
// (run under AddressSanitizer, an out-of-bounds read would fail the test).
TEST(Decoding, InnerLengthsReachingPastTheirElementGiveNull)
{
    // Each row breaks one length. In "name past the element" the total is 7, but 4 header bytes
    // and a 4-byte name need 8; in "hash value past the element" the value starts at byte 14 and
    // claims 15 bytes, ending at 29 where the total is 28.
    struct Row {
        const char* what;
        Bytes bytes;
    } rows[] = {
        {"element shorter than its header", hex("03 00 04 00")},
        {"name past the element", hex("07 00 04 00 48 41 53 48")},
        {"scalar text past the element", hex("0E 00 06 00 73 74 72 69 6E 67 03 00 61 62 63")},
        {"scalar without room for its text length", hex("0A 00 06 00 73 74 72 69 6E 67")},
        {"hash key length cut off", hex("09 00 04 00 48 41 53 48 01")},
        {"hash key past the element", hex("0C 00 04 00 48 41 53 48 05 00 61 62")},
        {"hash key without a value", hex("0B 00 04 00 48 41 53 48 01 00 61")},
        {"hash value past the element",
         hex("1C 00 04 00 48 41 53 48 04 00 6E 61 6D 65") + kStringAbc},
        {"list child past the element", hex("0A 00 04 00 4C 49 53 54") + kEmptyList},
        {"list child too short for a header", hex("0A 00 04 00 4C 49 53 54 08 00")},
        {"nested child name past the child",
         hex("10 00 04 00 4C 49 53 54 08 00 09 00 48 41 53 48")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Exactly as long as the outer element says (the exported decoder's contract), in a heap
        // block of that size so that any read past it is caught.
        size_t total = row.bytes[0] | (row.bytes[1] << 8);
        // Some rows carry more bytes than their total admits; cutting them off puts the end of the
        // heap block right where the element ends.
        Bytes exact(row.bytes.begin(), row.bytes.begin() + std::min(total, row.bytes.size()));
        // Keeps at least the two length bytes and would pad with zeros if a row gave fewer bytes
        // than its total.
        exact.resize(std::max<size_t>(total, 2), 0);
        std::unique_ptr<unsigned char[]> heap(new unsigned char[exact.size()]);
        std::copy(exact.begin(), exact.end(), heap.get());
        uint32_t consumed = 77;
        EXPECT_EQ(legacy_drep_buildDataFromBytes(heap.get(), &consumed), nullptr);
        EXPECT_EQ(consumed, 77u);
        size_t bconsumed = 77;
        // This decoder gets the row uncut, so bytes beyond the element's own total may be present.
        // It must still refuse: the limit is the element, not just the received size.
        EXPECT_EQ(legacy_drep_decodeBounded(row.bytes.data(), row.bytes.size(), &bconsumed),
                  nullptr);
        EXPECT_EQ(bconsumed, 77u);
    }
}

TEST(Decoding, BoundedDecoderRefusesAnElementLongerThanWhatWasReceived)
{
    // Tries each prefix from 0 to 28 bytes, including those too short to hold the total length
    // itself.
    for (size_t cut = 0; cut < kWorked.size(); ++cut) {
        SCOPED_TRACE(cut);
        // For a cut of 0 a one-byte block is allocated so there is a real address to pass, while
        // the size given stays 0.
        std::unique_ptr<unsigned char[]> heap(new unsigned char[cut == 0 ? 1 : cut]);
        std::copy(kWorked.begin(), kWorked.begin() + cut, heap.get());
        size_t consumed = 0;
        EXPECT_EQ(legacy_drep_decodeBounded(heap.get(), cut, &consumed), nullptr);
    }
    size_t consumed = 0;
    // Bytes after a complete element are no error: 32 are given and 29 are reported as used, so a
    // caller can continue from there.
    Bytes more = kWorked + hex("FF FF FF");
    Tree t = decode_bounded(more, &consumed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(consumed, 29u);
    EXPECT_EQ(legacy_drep_decodeBounded(nullptr, 10, &consumed), nullptr);
}

TEST(Decoding, HashWithTotalLengthEightIsEmpty)
{
    uint32_t consumed = 0;
    Tree t = decode(kEmptyHash, &consumed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, DATA_HASH);
    EXPECT_EQ(t->content.hash.first, nullptr);
    EXPECT_EQ(consumed, 8u);
}

TEST(Decoding, DeepestNestingTheFormatAllowsDecodesAndEncodesBack)
{
    // 8191 lists inside each other, the innermost empty: 65528 bytes.
    const size_t depth = 8191;
    Bytes b;
    for (size_t i = 0; i < depth; ++i) {
        // Each list adds 8 bytes around the ones inside it, so the totals run from 65528 at the
        // outside down to 8. One more level would need 65536, which two bytes cannot express.
        size_t total = 8 * (depth - i);
        Bytes h = hex("00 00 04 00 4C 49 53 54");
        h[0] = static_cast<unsigned char>(total & 0xff);
        h[1] = static_cast<unsigned char>(total >> 8);
        b.insert(b.end(), h.begin(), h.end());
    }
    size_t consumed = 0;
    Tree t = decode_bounded(b, &consumed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(consumed, b.size());
    EXPECT_EQ(encode(t.get()), b);
}

// Random trees of every custom type survive encode, decode, encode unchanged.
TEST(Encoding, RandomTreesRoundTrip)
{
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(20261222);
    // Each row is a type name and two texts it accepts. The pick below uses the number 13, so it
    // must change along with the number of rows.
    const char* samples[][3] = {
        {"string", "hello world", ""},
        {"int", "-2147483648", "77"},
        {"ip", "192.168.0.1", "0.0.0.0"},
        {"eth_addr", "00:1a:2b:3c:4d:5e", "ff:ff:ff:ff:ff:ff"},
        {"cenum_on_off", "on", "off"},
        {"cenum_true_false", "true", "false"},
        {"compression", "very high", "min"},
        {"weekdays", "Sat", "Sun"},
        {"high_low", "high", "low"},
        {"yes_no", "yes", "no"},
        {"remove", "previous", "time"},
        {"resolution", "160x120", "320x240"},
        {"ipaddr", "2001:db8::1", "10.0.0.1"},
    };
    // A std::function, because the lambda has to call itself through a name it can capture.
    std::function<Data*(int)> make = [&](int depth) -> Data* {
        int pick = static_cast<int>(rng() % 4);
        // Picks 2 and 3 make a scalar, 0 a hash and 1 a list. From depth 4 on only scalars are
        // made, so a tree has at most 4^4 = 256 of them, each 31 bytes or less, and stays far
        // below the length limit.
        if (depth > 3 || pick >= 2) {
            const auto& s = samples[rng() % 13];
            return custom(s[0], s[1 + rng() % 2]);
        }
        if (pick == 0) {
            Data* h = hash();
            int n = static_cast<int>(rng() % 5);
            // Up to four children draw from seven keys, so the same key can come up twice and the
            // hash may end up with fewer than n entries.
            for (int i = 0; i < n; ++i)
                legacy_drep_setHashValue(h, make(depth + 1),
                                         ("k" + std::to_string(rng() % 7)).c_str());
            return h;
        }
        Data* l = list();
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i)
            legacy_drep_addToList(l, make(depth + 1));
        return l;
    };
    for (int round = 0; round < 300; ++round) {
        Tree t(make(0));
        Bytes b = encode(t.get());
        ASSERT_FALSE(b.empty());
        uint32_t consumed = 0;
        Tree back = decode(b, &consumed);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(consumed, b.size());
        std::string why;
        EXPECT_TRUE(same_tree(t.get(), back.get(), &why)) << why;
        // Encoding the decoded tree again also catches differences that the tree comparison does
        // not look at.
        EXPECT_EQ(encode(back.get()), b);
    }
}

} // namespace
