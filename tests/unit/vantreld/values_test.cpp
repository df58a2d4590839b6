// The value check of the daemon: the int type read strictly and the constraints of the type
// option, against an independent reading of what each constraint allows.
#include "values.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

// The constraint sees the normalized text, not the input. False can come from either step: a text
// the type rejects never reaches obeys.
bool takes(const vtd::Constraint& c, const std::string& type, const std::string& text)
{
    std::string normal, why;
    return vtd::normalize_value(type, text, &normal) && vtd::obeys(c, normal, &why);
}

TEST(VantreldValues, IntRangesAllowExactlyTheirIntervals)
{
    // Each bounds text with the closed intervals it allows.
    using Intervals = std::vector<std::pair<long, long>>;
    // In -10--5 the first and third minus are signs and the second separates the bounds. A missing
    // upper bound, as in 20-, reaches to INT_MAX.
    const std::pair<const char*, Intervals> rows[] = {
        {"int:range=0,90,180,270", {{0, 0}, {90, 90}, {180, 180}, {270, 270}}},
        {"int:range=-10--5, 0-10, 20-", {{-10, -5}, {0, 10}, {20, INT_MAX}}},
        {"int:range=3", {{3, 3}}},
        {"int:min=0,max=100", {{0, 100}}},
        {"int:max=100,min=-100", {{-100, 100}}},
        {"int:min=7", {{7, INT_MAX}}},
        {"int:max=-7", {{INT_MIN, -7}}},
        {"int", {{INT_MIN, INT_MAX}}},
    };
    for (const auto& [text, intervals] : rows) {
        SCOPED_TRACE(text);
        // A new constraint for each row, so no bound of the row before can carry over.
        vtd::Constraint c;
        std::string why;
        ASSERT_TRUE(vtd::parse_constraint("int", text, &c, &why)) << why;
        // The sweep passes every finite bound in the table and its neighbours: for max=100 it
        // tries 100 and 101, for min=-100 both -100 and -101.
        for (long v = -300; v <= 300; ++v) {
            bool inside = false;
            for (const auto& [lo, hi] : intervals)
                inside = inside || (v >= lo && v <= hi);
            EXPECT_EQ(takes(c, "int", std::to_string(v)), inside) << v;
        }
        // Open ends lie outside the sweep, so the limits of int are tried on their own: int:min=7
        // must take INT_MAX and refuse INT_MIN.
        for (long v : {long(INT_MIN), long(INT_MAX)}) {
            bool inside = false;
            for (const auto& [lo, hi] : intervals)
                inside = inside || (v >= lo && v <= hi);
            EXPECT_EQ(takes(c, "int", std::to_string(v)), inside) << v;
        }
    }
}

TEST(VantreldValues, IntTakesOnlyAWholeNumberOfThirtyTwoBits)
{
    // The second text is the normal form, nullptr a refusal. 2147483648 and -2147483649 are one
    // step past each limit; the long row of nines overflows 64 bits as well.
    const std::pair<const char*, const char*> rows[] = {
        {"0", "0"},
        {"-0", "0"},
        {"+12", "12"},
        {"007", "7"},
        {"-2147483648", "-2147483648"},
        {"2147483647", "2147483647"},
        {"2147483648", nullptr},
        {"-2147483649", nullptr},
        {"12x", nullptr},
        {"abc", nullptr},
        {"", nullptr},
        {"+", nullptr},
        {"-", nullptr},
        {" 1", nullptr},
        {"1 ", nullptr},
        {"1.0", nullptr},
        {"--1", nullptr},
        {"+-1", nullptr},
        {"99999999999999999999999", nullptr},
    };
    for (const auto& [text, normal] : rows) {
        SCOPED_TRACE(text);
        std::string out;
        // The output is compared only for accepted texts; nothing is expected of it after a
        // refusal.
        EXPECT_EQ(vtd::normalize_value("int", text, &out), normal != nullptr);
        if (normal) {
            EXPECT_EQ(out, normal);
        }
    }
}

TEST(VantreldValues, EnumAndLengthConstraints)
{
    vtd::Constraint c;
    std::string why;
    // Spaces around a comma do not belong to a choice, so " dhcp " allows dhcp, while the space
    // inside "very high" is kept.
    ASSERT_TRUE(vtd::parse_constraint("string", "enum:none, dhcp ,very high", &c, &why)) << why;
    for (const char* ok : {"none", "dhcp", "very high"})
        EXPECT_TRUE(takes(c, "string", ok)) << ok;
    // The value itself is not trimmed, and it must match a whole choice in the same case: " dhcp",
    // DHCP and the prefix very all fail.
    for (const char* no : {"", " dhcp", "DHCP", "banana", "very"})
        EXPECT_FALSE(takes(c, "string", no)) << no;
    EXPECT_FALSE(vtd::obeys(c, "banana", &why));
    // The message quotes the option as it was written, with its uneven spaces.
    EXPECT_EQ(why, "not one of enum:none, dhcp ,very high");

    // c still holds the enum here, so parsing has to replace it: ab is none of the old choices and
    // must pass by its length of 2.
    ASSERT_TRUE(vtd::parse_constraint("string", "string:min=2,max=4", &c, &why)) << why;
    EXPECT_FALSE(takes(c, "string", "a"));
    EXPECT_TRUE(takes(c, "string", "ab"));
    EXPECT_TRUE(takes(c, "string", "abcd"));
    EXPECT_FALSE(takes(c, "string", "abcde"));

    // Descriptions constrain nothing; "int" and "string" alone add nothing to their types.
    for (const char* text : {"hostname", "bool", "int", "string"}) {
        const std::string type = std::string(text) == "int" ? "int" : "string";
        ASSERT_TRUE(vtd::parse_constraint(type, text, &c, &why)) << text;
        // Each parse must also clear what c held before, at first the length limits 2 to 4.
        EXPECT_EQ(c.kind, vtd::Constraint::Kind::None) << text;
    }
}

} // namespace
