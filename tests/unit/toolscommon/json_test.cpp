// The client's JSON writer and reader: any bytes in, valid JSON out; strict reading.
#include "common/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using vt::tools::is_valid_utf8;
using vt::tools::JsonValue;
using vt::tools::JsonWriter;
using vt::tools::parse_json;

namespace {

// Writes one string as a whole document with a fresh writer, so the result carries the newline
// that str() puts at the end. With latin1 set, each byte is taken as the character of the same
// number, even where the bytes form valid UTF-8.
std::string written(const std::string& s, bool latin1 = false)
{
    JsonWriter w;
    if (latin1)
        w.latin1_string(s);
    else
        w.string(s);
    return w.str();
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value; after a
// failure the caller still gets whatever text was read.
std::string read_back(const std::string& doc)
{
    JsonValue v;
    std::string error;
    EXPECT_TRUE(parse_json(doc, v, error)) << error << " in " << doc;
    EXPECT_TRUE(v.is_string());
    return v.text;
}

} // namespace

TEST(ClientJson, EscapesWhatJsonRequiresAndKeepsValidUtf8)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\"\n"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"\n"},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"\n"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"\n"},
        {std::string("\0x", 2), "\"\\u0000x\"\n"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"\n"},
        // Bytes outside valid UTF-8 stand for the ISO-8859-1 character of the same number.
        {"caf\xe9", "\"caf\xc3\xa9\"\n"},
        {"\xe2\x82", "\"\xc3\xa2\xc2\x82\"\n"},                         // truncated sequence
        {"\xc0\xaf", "\"\xc3\x80\xc2\xaf\"\n"},                         // overlong form
        {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\"\n"},             // encoded surrogate
        {"\xf4\x90\x80\x80", "\"\xc3\xb4\xc2\x90\xc2\x80\xc2\x80\"\n"}, // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.in), c.out) << "input " << testing::PrintToString(c.in);
}

TEST(ClientJson, AnyBytesGiveValidJsonThatReadsBack)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
    // The first 256 rounds take each single byte value once; the rest are random strings of 0 to
    // 40 bytes.
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        const int n = round < 256 ? 1 : len(rng);
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(round < 256 ? round : byte(rng));
        const std::string doc = written(s);
        ASSERT_TRUE(is_valid_utf8(doc)) << testing::PrintToString(s);
        const std::string back = read_back(doc);
        // Only valid UTF-8 can come back unchanged here. A lone byte E9 is written as the
        // character U+00E9 and reads back as the two bytes C3 A9.
        if (is_valid_utf8(s)) {
            EXPECT_EQ(back, s);
        }
        // The ISO-8859-1 form always gives back the exact bytes.
        std::string bytes;
        // The characters read back lie between U+0000 and U+00FF, so the conversion has one byte
        // for each and must succeed.
        ASSERT_TRUE(vt::tools::utf8_to_latin1(read_back(written(s, true)), bytes));
        EXPECT_EQ(bytes, s);
    }
}

TEST(ClientJson, NestedDocumentsAreWellFormed)
{
    // The writer places the commas itself: the calls give only keys, values and brackets, and
    // within an object a key precedes each value.
    JsonWriter w;
    w.begin_object();
    w.member("group", "root");
    w.key("parameters");
    w.begin_array();
    w.begin_object();
    w.member("name", "root.A");
    w.key("n");
    w.number(-5);
    w.key("b");
    w.boolean(true);
    w.key("z");
    w.null();
    w.end_object();
    // An empty array right after an object checks the separator between two containers, and the
    // key that follows checks the return to the outer object.
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parse_json(w.str(), v, error)) << error << "\n" << w.str();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.find("group")->text, "root");
    const JsonValue* params = v.find("parameters");
    ASSERT_TRUE(params && params->is_array());
    ASSERT_EQ(params->items.size(), 2u);
    EXPECT_EQ(params->items[0].find("name")->text, "root.A");
    EXPECT_EQ(params->items[0].find("n")->text, "-5");
    EXPECT_TRUE(params->items[1].is_array());
    EXPECT_TRUE(params->items[1].items.empty());
    EXPECT_TRUE(v.find("empty")->items.empty());

    JsonWriter empty;
    empty.begin_array();
    empty.end_array();
    EXPECT_EQ(empty.str(), "[]\n");
}

TEST(ClientJson, ReaderIsStrict)
{
    const char* rejected[] = {
        "",          " ",    "{",       "[1,]",        "{\"a\":1,}",  "{\"a\" 1}",
        "{a:1}",     "'x'",  "\"\\x\"", "\"a\nb\"",    "01",          "1.",
        "-",         "1e",   "+1",      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        "\"\xe9\"",  "[] x", "tru",     "nul",         "\"abc",       "[1 2]",
        "\"\\u12\"",
    };
    for (const char* doc : rejected) {
        JsonValue v;
        std::string error;
        EXPECT_FALSE(parse_json(doc, v, error)) << "accepted " << testing::PrintToString(doc);
        EXPECT_FALSE(error.empty());
    }
    JsonValue v;
    std::string error;
    // The brackets balance, so depth is the only fault; 200 levels exceed the reader's default
    // limit.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse_json(deep, v, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos);
}

TEST(ClientJson, ReaderDecodesEscapesAndNumbers)
{
    // The two escapes are a surrogate pair for one character: 0x10000 + (0x3D << 10) + 0x200 gives
    // U+1F600, which takes four bytes in UTF-8.
    EXPECT_EQ(read_back("\"\\ud83d\\ude00\""), "\xf0\x9f\x98\x80");
    EXPECT_EQ(read_back("\"\\u00e9\\/\\\"\\\\\\n\""), "\xc3\xa9/\"\\\n");
    // The explicit length matters, since a plain C string would end at the NUL and compare as
    // empty.
    EXPECT_EQ(read_back("\"\\u0000\""), std::string("\0", 1));
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parse_json(" [-0.5e+3, 0, 12, true, false, null] ", v, error)) << error;
    ASSERT_EQ(v.items.size(), 6u);
    // Numbers keep their spelling from the document, so no precision is lost and no exponent is
    // rewritten.
    EXPECT_EQ(v.items[0].text, "-0.5e+3");
    EXPECT_EQ(v.items[3].type, JsonValue::Type::Bool);
    EXPECT_EQ(v.items[5].type, JsonValue::Type::Null);
}

TEST(ClientJson, ErrorsNameLineAndColumn)
{
    JsonValue v;
    std::string error;
    ASSERT_FALSE(parse_json("{\n  \"a\" 1}", v, error));
    // Columns count from 1 and point at the character found instead of the colon: after two
    // spaces, the three characters of the name and one more space, the 1 stands in column 7.
    EXPECT_EQ(error, "line 2, column 7: expected ':' after the member name");
}

TEST(ClientJson, Latin1ConversionRefusesWiderCharacters)
{
    std::string out;
    EXPECT_TRUE(vt::tools::utf8_to_latin1("caf\xc3\xa9", out));
    EXPECT_EQ(out, "caf\xe9");
    // The euro sign is U+20AC, above the U+00FF that one byte can hold.
    EXPECT_FALSE(vt::tools::utf8_to_latin1("\xe2\x82\xac", out));
    // E9 would be a fine ISO-8859-1 byte, but the input has to be UTF-8, where it opens a sequence
    // that never finishes.
    EXPECT_FALSE(vt::tools::utf8_to_latin1("\xe9", out));
}
