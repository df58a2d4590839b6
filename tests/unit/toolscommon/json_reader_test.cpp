// The JSON reader on json-glib as a program meets documents from outside: what json-glib 1.6
// takes that is not JSON, repeated member names, bounds exact at N and N+1, the bytes json-glib
// alone would lose, and the place of every fault.
#include "common/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using vt::tools::JsonLimits;
using vt::tools::JsonValue;
using vt::tools::parse_json;

namespace {

struct Outcome {
    bool ok;
    std::string error;
    JsonValue value;
};

Outcome parse(const std::string& doc, const JsonLimits& limits = {})
{
    Outcome o;
    o.ok = parse_json(doc, o.value, o.error, limits);
    return o;
}

// Documents json-glib 1.6 reads without a word (and what it makes of them), refused here with
// the place of the fault.
TEST(JsonReader, RefusesWhatJsonGlibTakesButIsNotJson)
{
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {"'x'", "line 1, column 1: unexpected character"},                // json-glib: "x"
        {"[1, /* note */ 2]", "line 1, column 5: unexpected character"},  // [1,2]
        {"0x10", "line 1, column 2: unexpected text after the document"}, // 16
        {"[01]", "line 1, column 3: expected ',' or ']'"},                // [1]
        {"[1.]", "line 1, column 4: digit expected after '.'"},           // [1.0]
        {"[.5]", "line 1, column 2: unexpected character"},               // [0.5]
        {"\"\\x\"", "line 1, column 3: invalid escape"},                  // "x"
        {"{\"a\":\n\"b\nc\"}", "line 2, column 3: control character inside a string"},
        {"\"tab\there\"", "line 1, column 5: control character inside a string"},
        {"\xef\xbb\xbf[1]", "line 1, column 1: unexpected character"}, // byte order mark
        {"[1]\n\n  {", "line 3, column 3: unexpected text after the document"},
        {"", "line 1, column 1: unexpected end of file"},                   // json-glib: no root
        {"\"caf\xe9\"", "line 1, column 5: invalid UTF-8 inside a string"}, // json-glib: no place
    };
    for (const auto& c : cases) {
        const Outcome o = parse(c.doc);
        EXPECT_FALSE(o.ok) << testing::PrintToString(c.doc);
        EXPECT_EQ(o.error, c.error) << testing::PrintToString(c.doc);
    }
}

TEST(JsonReader, RefusesRepeatedMemberNamesWithBothPlaces)
{
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {"{\"a\": 1,\n \"a\": 2}",
         "line 2, column 2: duplicate member name \"a\" (first at line 1, column 2)"},
        // The same name written with an escape is the same name.
        {"{\"a\": 1, \"\\u0061\": 2}",
         "line 1, column 10: duplicate member name \"\\u0061\" (first at line 1, column 2)"},
        {"{\"\\/\": 1, \"/\": 2}",
         "line 1, column 11: duplicate member name \"/\" (first at line 1, column 2)"},
        // Deep inside, and after a value that is itself an object.
        {"[{\"x\": {\"y\": 1}, \"z\": [], \"x\": null}]",
         "line 1, column 27: duplicate member name \"x\" (first at line 1, column 3)"},
        {"{\"\": 1, \"\": 2}",
         "line 1, column 9: duplicate member name \"\" (first at line 1, column 2)"},
    };
    for (const auto& c : cases) {
        const Outcome o = parse(c.doc);
        EXPECT_FALSE(o.ok) << c.doc;
        EXPECT_EQ(o.error, c.error) << c.doc;
        EXPECT_TRUE(o.value.keys.empty() && o.value.items.empty()) << c.doc;
    }

    // The same name in different objects, and names that differ only in case or by a NUL-free
    // escape of another character, are all distinct members.
    const Outcome fine = parse(R"({"a": {"a": 1}, "A": [{"a": 2}, {"a": 3}], "\u0062": 4})");
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(fine.value.keys, (std::vector<std::string>{"a", "A", "b"}));
}

TEST(JsonReader, RepeatedNameFoundInLargeObjectsAndShortenedInTheMessage)
{
    // Past the first 16 members the names are looked up in a table: the repeat is found there
    // as well, whichever member it repeats.
    for (int repeated : {0, 15, 16, 199}) {
        std::string doc = "{";
        for (int i = 0; i < 200; ++i)
            doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
        doc += "\"k" + std::to_string(repeated) + "\": 0}";
        const Outcome o = parse(doc);
        EXPECT_FALSE(o.ok) << repeated;
        EXPECT_NE(o.error.find("duplicate member name \"k" + std::to_string(repeated) + "\""),
                  std::string::npos)
            << o.error;
    }
    const std::string name(1000, 'n');
    const Outcome o = parse("{\"" + name + "\": 1, \"" + name + "\": 2}");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "line 1, column 1009: duplicate member name \"" + std::string(59, 'n') +
                           "...\" (first at line 1, column 2)");
}

TEST(JsonReader, KeepsNulCharactersAndNumberLiterals)
{
    const Outcome o = parse(R"({"s": ["a\u0000b\u0000", "\u0000", "\\u0000", "\u00e9\u0000\n"],
        "n": [99999999999999999999, 1e400, -0, 1E5, 0.1e-2]})");
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(o.value.keys, (std::vector<std::string>{"s", "n"}));
    const JsonValue& s = o.value.items[0];
    ASSERT_EQ(s.items.size(), 4u);
    EXPECT_EQ(s.items[0].text, std::string("a\0b\0", 4));
    EXPECT_EQ(s.items[1].text, std::string("\0", 1));
    EXPECT_EQ(s.items[2].text, "\\u0000"); // an escaped backslash, then text
    EXPECT_EQ(s.items[3].text, std::string("\xc3\xa9\0\n", 4));
    const JsonValue& n = o.value.items[1];
    ASSERT_EQ(n.items.size(), 5u);
    const char* literals[] = {"99999999999999999999", "1e400", "-0", "1E5", "0.1e-2"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(n.items[i].type, JsonValue::Type::Number);
        EXPECT_EQ(n.items[i].text, literals[i]);
    }

    const Outcome named = parse("{\"ok\": 1,\n  \"a\\u0000b\": 1}");
    EXPECT_FALSE(named.ok);
    EXPECT_EQ(named.error, "line 2, column 3: NUL character (\\u0000) in a member name");
}

TEST(JsonReader, BoundsHoldExactly)
{
    const auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') + "0" +
               std::string(static_cast<size_t>(depth), ']');
    };
    const struct {
        std::string doc;
        JsonLimits limits;
        std::string error; // empty: accepted
    } cases[] = {
        {nested(64), {}, ""},
        {nested(65), {}, "line 1, column 66: nested too deeply"},
        {nested(2), {1024, 2}, ""},
        {nested(3), {1024, 2}, "line 1, column 4: nested too deeply"},
        {"{\"a\": {\"b\": [1]}}", {1024, 2}, "line 1, column 14: nested too deeply"},
        {"[1, 2]", {6, 64}, ""},
        {"[1, 2] ", {6, 64}, "line 1, column 7: document longer than 6 bytes"},
        {"[\n1,\n2]", {4, 64}, "line 2, column 3: document longer than 4 bytes"},
        // A depth asked beyond the ceiling is the ceiling: the check recurses once per level.
        {nested(1024), {size_t{1} << 20, INT_MAX}, ""},
        {nested(1025), {size_t{1} << 20, INT_MAX}, "line 1, column 1026: nested too deeply"},
    };
    for (const auto& c : cases) {
        const Outcome o = parse(c.doc, c.limits);
        EXPECT_EQ(o.ok, c.error.empty()) << c.doc.substr(0, 40) << " " << o.error;
        EXPECT_EQ(o.error, c.error) << c.doc.substr(0, 40);
    }
    // Far deeper than any stack would take when json-glib recursed into it unchecked.
    const Outcome deep = parse(std::string(size_t{1} << 20, '['), {size_t{1} << 21, INT_MAX});
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.error, "line 1, column 1026: nested too deeply");
}

TEST(JsonReader, ReadsTheTreeInFileOrder)
{
    const Outcome o = parse(R"(  {"z": [true, false, null, {}], "y": {"x": "1", "w": []},
                                 "a": "\ud83d\ude00 \u00e9 \/ \" \\ \b\f\n\r\t"}  )");
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(o.value.keys, (std::vector<std::string>{"z", "y", "a"}));
    const JsonValue& z = o.value.items[0];
    ASSERT_TRUE(z.is_array());
    ASSERT_EQ(z.items.size(), 4u);
    EXPECT_EQ(z.items[0].type, JsonValue::Type::Bool);
    EXPECT_TRUE(z.items[0].boolean);
    EXPECT_EQ(z.items[1].type, JsonValue::Type::Bool);
    EXPECT_FALSE(z.items[1].boolean);
    EXPECT_EQ(z.items[2].type, JsonValue::Type::Null);
    EXPECT_TRUE(z.items[3].is_object() && z.items[3].items.empty());
    const JsonValue* y = o.value.find("y");
    ASSERT_TRUE(y && y->is_object());
    EXPECT_EQ(y->keys, (std::vector<std::string>{"x", "w"}));
    EXPECT_EQ(y->find("x")->text, "1");
    EXPECT_TRUE(y->find("w")->is_array());
    EXPECT_EQ(o.value.find("a")->text, "\xf0\x9f\x98\x80 \xc3\xa9 / \" \\ \b\f\n\r\t");
    EXPECT_EQ(o.value.find("b"), nullptr);
}

// The elements of the streamed array, each handed out whole and in order, and what is left.
struct Streamed {
    bool ok = false;
    std::string error;
    JsonValue rest;
    std::vector<JsonValue> elements;
};

Streamed stream(const std::string& doc, const std::string& member = "parameters")
{
    Streamed s;
    const vt::tools::JsonElementFn keep = [&](JsonValue& e) { s.elements.push_back(e); };
    s.ok = vt::tools::parse_json_streaming(doc, member, keep, s.rest, s.error);
    return s;
}

// The same document as parse_json reads it: the streamed elements are the array's items.
TEST(JsonReader, StreamsTheElementsOfTheNamedArrayOrOfTheDocument)
{
    const struct {
        std::string doc;
        size_t streamed; // elements handed out
    } cases[] = {
        // The member of the document object, after and before the others; escapes, NUL and
        // number literals inside the elements keep what parse_json makes of them.
        {R"({"group": "root", "parameters": [{"name": "a\u0000b", "v": [1.50, {"x": []}]},
             {"name": "c", "n": 18446744073709551616}, [], "s", 7, null]})",
         6},
        {R"({"parameters": [{"k": 1}, {"k": 2}], "after": {"parameters": [3]}})", 2},
        // The document itself.
        {R"([{"name": "x"}, [[1], [2]], {}])", 3},
        {"[]", 0},
        // Not an array there, or only deeper down: read as a whole, nothing streamed.
        {R"({"parameters": {"name": "x"}})", 0},
        {R"({"other": [1, 2], "inner": {"parameters": [1, 2]}})", 0},
        {R"("text")", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const Streamed s = stream(c.doc);
        ASSERT_TRUE(s.ok) << s.error;
        JsonValue whole;
        std::string error;
        ASSERT_TRUE(parse_json(c.doc, whole, error)) << error;
        EXPECT_EQ(s.elements.size(), c.streamed);
        const JsonValue* array = whole.is_array() ? &whole : whole.find("parameters");
        if (c.streamed == 0 && !(array && array->is_array() && array->items.empty())) {
            // Nothing streamed: the tree is parse_json's.
            JsonValue again;
            ASSERT_TRUE(parse_json(c.doc, again, error));
            EXPECT_EQ(s.rest.keys, whole.keys);
            EXPECT_EQ(s.rest.items.size(), whole.items.size());
            continue;
        }
        ASSERT_NE(array, nullptr);
        ASSERT_EQ(array->items.size(), s.elements.size());
        for (size_t i = 0; i < s.elements.size(); ++i) {
            EXPECT_EQ(s.elements[i].type, array->items[i].type) << i;
            EXPECT_EQ(s.elements[i].text, array->items[i].text) << i;
            EXPECT_EQ(s.elements[i].keys, array->items[i].keys) << i;
            EXPECT_EQ(s.elements[i].items.size(), array->items[i].items.size()) << i;
        }
        // What is left holds the array, empty, and every other member.
        const JsonValue* left = s.rest.is_array() ? &s.rest : s.rest.find("parameters");
        ASSERT_NE(left, nullptr);
        EXPECT_TRUE(left->is_array());
        EXPECT_TRUE(left->items.empty());
        EXPECT_EQ(s.rest.keys, whole.keys);
    }
    // The NUL and the long integer inside a streamed element.
    const Streamed s = stream(cases[0].doc);
    ASSERT_EQ(s.elements.size(), 6u);
    EXPECT_EQ(s.elements[0].find("name")->text, std::string("a\0b", 3));
    EXPECT_EQ(s.elements[0].find("v")->items[0].text, "1.50");
    EXPECT_EQ(s.elements[1].find("n")->text, "18446744073709551616");
}

// A document refused for its text hands out no element, and the fault keeps its place.
TEST(JsonReader, StreamingRefusesBeforeTheFirstElement)
{
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {"{\"parameters\": [{\"name\": \"a\"}, {\"name\": \"b\", \"name\": \"c\"}]}",
         "line 1, column 46: duplicate member name \"name\" (first at line 1, column 33)"},
        {"[{\"a\": 1}, {\"a\": 2}, 01]", "line 1, column 23: expected ',' or ']'"},
        {"{\"parameters\": [{\"a\": 1}]", "line 1, column 26: expected ',' or '}'"},
    };
    for (const auto& c : cases) {
        const Streamed s = stream(c.doc);
        EXPECT_FALSE(s.ok) << c.doc;
        EXPECT_EQ(s.error, c.error) << c.doc;
        EXPECT_TRUE(s.elements.empty()) << c.doc;
    }
}

} // namespace
