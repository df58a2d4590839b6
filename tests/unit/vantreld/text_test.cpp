// The tokenizer and quoting shared by the definitions and the state file.
#include "text.h"

#include <gtest/gtest.h>

#include <random>

using vtd::Token;

namespace {

// EXPECT_TRUE lets the test go on after a rejected line, so the result may then be short or empty.
// Callers check the size with ASSERT_EQ, or use at(), before they read a token.
std::vector<Token> tokens(const std::string& line)
{
    std::vector<Token> t;
    std::string err;
    EXPECT_TRUE(vtd::tokenize(line, &t, &err)) << line << ": " << err;
    return t;
}

TEST(VantreldText, AnyByteStringWithoutNulSurvivesQuoting)
{
    // The fixed seed gives the same strings on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        size_t len = rng() % 40;
        // The sum lies in 1 to 255, so NUL is never drawn; tokenize rejects it even inside a line,
        // as the last row of SyntaxFaultsAreReported shows.
        for (size_t i = 0; i < len; ++i)
            s += static_cast<char>(1 + rng() % 255);
        // The word before and the comment after show where the quoted token ends: a quote or # in
        // s that leaked out would change the count of two or the text.
        auto t = tokens("value " + vtd::quote(s) + " # comment");
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[1].text, s);
        EXPECT_TRUE(t[1].quoted);
    }
    // The quoted form is a single line.
    EXPECT_EQ(vtd::quote("a\nb\r\"\\"), "\"a\\nb\\r\\\"\\\\\"");
}

TEST(VantreldText, WordsAttributesCommentsAndBrackets)
{
    auto t = tokens("  [group root.A accessControl=\"admin:3;:1\"]  # c");
    ASSERT_EQ(t.size(), 5u);
    EXPECT_TRUE(t[0].punct);
    EXPECT_EQ(t[3].key(), "accessControl");
    EXPECT_EQ(t[3].value(), "admin:3;:1");
    EXPECT_TRUE(t[4].punct);
    t = tokens("type=\"int:min=0\" a#b \"x]y\" \"\"");
    ASSERT_EQ(t.size(), 4u);
    // eq is the offset of the equals sign that ends the key: "type" fills 0 to 3, so it is 4. The
    // later = in int:min=0 stays in the value.
    EXPECT_EQ(t[0].eq, 4u);
    EXPECT_EQ(t[0].value(), "int:min=0");
    EXPECT_EQ(t[1].text, "a#b");
    EXPECT_EQ(t[2].text, "x]y");
    EXPECT_EQ(t[3].text, "");
    EXPECT_TRUE(t[3].quoted);
    t = tokens("\"\\x41\\t\\xe9\"");
    EXPECT_EQ(t.at(0).text, "A\t\xe9");
    EXPECT_TRUE(tokens("   # only a comment").empty());
}

TEST(VantreldText, SyntaxFaultsAreReported)
{
    struct Row {
        // A std::string, not a char pointer, so that the last row can hold all three bytes of a,
        // NUL, b.
        std::string line;
        const char* message;
    } rows[] = {
        {"\"open", "unterminated quoted string"},
        {"\"a\\q\"", "unknown escape \\q"},
        {"\"\\x0\"", "\\x needs two hexadecimal digits"},
        {"\"\\x00\"", "\\x00 is not allowed"},
        {"\"ends\\", "backslash at end of line"},
        {std::string("a\0b", 3), "NUL byte in line"},
    };
    for (const auto& r : rows) {
        std::vector<Token> t;
        std::string err;
        EXPECT_FALSE(vtd::tokenize(r.line, &t, &err)) << r.line;
        EXPECT_EQ(err, r.message);
    }
}

} // namespace
