// Integer range settings and the length-prefixed decimal integers.
#include <vantrel/datarep.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One call: the setting text, the value passed in, the expected return code and the value expected
// afterwards. The code is 0 when the value was accepted as it stands and -1 when it was replaced.
struct RangeCase {
    const char* bounds;
    int in;
    int result;
    int out;
};

// Bounds are inclusive, and a missing bound does not limit: "max=10" lets -100 through and
// "range=10-" has no upper end. Between two intervals the nearer edge wins, so 4 in "range=3,5,7"
// is a tie and goes up to 5.
const RangeCase kRangeCases[] = {
    {"int:min=0,max=100", 150, -1, 100},
    {"int:min=0,max=100", -5, -1, 0},
    {"int:min=0,max=100", 50, 0, 50},
    {"int:min=0,max=100", 100, 0, 100},
    {"max=10", 11, -1, 10},
    {"max=10", -100, 0, -100},
    {"min=5", 4, -1, 5},
    {"min=5", 400000, 0, 400000},
    {"min=10,max=5", 7, -1, 10}, // the min test comes first
    {"min=10,max=5", 12, -1, 5},
    {"min=", -1, -1, 0}, // no digits read as 0
    {"int:", 123456, 0, 123456},
    {"", INT_MIN, 0, INT_MIN},
    {"range=1-5,10-20", 0, -1, 1},
    {"range=1-5,10-20", 7, -1, 5},  // d1 2, d2 3
    {"range=1-5,10-20", 8, -1, 10}, // d1 3, d2 2
    {"range=1-5,10-20", 15, 0, 15},
    {"range=1-5,10-20", 25, -1, 20},
    {"range=1-5,10-20", 5, 0, 5},
    {"range=1-5,10-20", 10, 0, 10},
    {"range=0-4,10-20", 7, -1, 10}, // tie goes to the low bound
    {"range=3,5,7", 4, -1, 5},
    {"range=3,5,7", 6, -1, 7},
    {"range=3,5,7", 8, -1, 7},
    {"range=3,5,7", 5, 0, 5},
    {"range=3,5,7", 2, -1, 3},
    {"range= 1 - 5", 9, -1, 5},
    {"range= 1 - 5", 3, 0, 3},
    {"range= 1 - 5", 0, -1, 1},
    {"range=10-", 5, -1, 10},
    {"range=10-", 999, 0, 999},
    {"range=", 0, -1, INT_MAX},
    {"range=x", 0, -1, INT_MAX},
    {"range=1-5;x", 9, -1, 5},
    {"range=1-5;x", 3, 0, 3},
    {"min=5,range=1-3", 4, -1, 3}, // only the range counts
    {"min=5,range=1-3", 2, 0, 2},
    {"int:range=1-5 , ,10-20", 9, -1, 10},
    {"range=-10--5,5-10", 0, -1, 5}, // d1 5, d2 5: tie to low
    {"range=-10--5,5-10", -1, -1, -5},
    {"range=0-10,20-", 15, -1, 20}, // d1 5, d2 5
    {"range=0-10,20-", 14, -1, 10},
};

TEST(IntSetting, RangeMinAndMaxCases)
{
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(std::string("'") + c.bounds + "' with " + std::to_string(c.in));
        // The call changes the value in place, so it works on a copy of the table entry.
        int v = c.in;
        int expected_out = c.out;
        EXPECT_EQ(legacy_drep_verifyIntSetting(c.bounds, &v), c.result);
        // Checked for accepted values too, since those must come back unchanged.
        EXPECT_EQ(v, expected_out);
    }
}

TEST(IntSetting, ValuesFarBelowTheFirstIntervalBecomeItsLowBound)
{
    // There is no interval before the first one, so nothing below it is nearer than its low
    // bound, however far below the value lies.
    for (int v0 : {INT_MIN, INT_MIN + 1, -2000000000, -1073741825, -1}) {
        // A signed distance could not be used here: 0 - INT_MIN is 2147483648, one more than an
        // int can hold.
        int v = v0;
        EXPECT_EQ(legacy_drep_verifyIntSetting("range=0-10,20-30", &v), -1) << v0;
        EXPECT_EQ(v, 0) << v0;
    }
    // Between two intervals the distances are unsigned differences.
    int v = -2000000000;
    // The value is 147483640 above the first interval and 4000000000 below the second. Read as a
    // signed int, the larger distance would be -294967296 and would seem the nearer one.
    EXPECT_EQ(legacy_drep_verifyIntSetting("range=-2147483647--2147483640,2000000000-", &v), -1);
    EXPECT_EQ(v, -2147483640);
}

// Takes ints so that hex lengths and character literals can share one list without narrowing
// errors.
std::vector<unsigned char> field(std::initializer_list<int> bytes)
{
    std::vector<unsigned char> b;
    for (int x : bytes)
        b.push_back(static_cast<unsigned char>(x));
    return b;
}

TEST(LengthPrefixedInt, ByteToIntTakesExactlyOneDecimalNumber)
{
    // Leading space is skipped, but the number must reach the end of the field, so "42x" and "42 "
    // fail. A failure, like an empty field, gives value 0 and status 2.
    struct Row {
        std::vector<unsigned char> bytes;
        int value;
        int status;
    } rows[] = {
        {field({0x02, 0x00, '4', '2'}), 42, 0},
        {field({0x03, 0x00, '4', '2', 'x'}), 0, 2},
        {field({0x00, 0x00}), 0, 2},
        {field({0x03, 0x00, ' ', '4', '2'}), 42, 0},
        {field({0x03, 0x00, '4', '2', ' '}), 0, 2},
        {field({0x02, 0x00, '-', '7'}), -7, 0},
        {field({0x03, 0x00, 'a', 'b', 'c'}), 0, 2},
        {field({0x0B, 0x00, '-', '2', '1', '4', '7', '4', '8', '3', '6', '4', '8'}), INT_MIN, 0},
    };
    for (const auto& row : rows) {
        int status = 99;
        EXPECT_EQ(legacy_drep_byteToInt(row.bytes.data(), &status), row.value);
        EXPECT_EQ(status, row.status);
    }
    // The length's high byte counts: 256 digits of '0' then '7'.
    std::vector<unsigned char> big = {0x01, 0x01};
    // The length bytes 01 01 mean 257, which is 256 zeros and the 7. Using just the low byte would
    // read a single '0' and return 0.
    big.insert(big.end(), 256, '0');
    big.push_back('7');
    int status = 99;
    EXPECT_EQ(legacy_drep_byteToInt(big.data(), &status), 7);
    EXPECT_EQ(status, 0);
}

// The memory comes from malloc because intToByte may replace the block and the test releases the
// result with std::free.
unsigned char* block(std::initializer_list<int> bytes)
{
    unsigned char* b = static_cast<unsigned char*>(std::malloc(bytes.size()));
    size_t i = 0;
    for (int x : bytes)
        b[i++] = static_cast<unsigned char>(x);
    return b;
}

TEST(LengthPrefixedInt, IntToByteGrowsOnlyWhenTheTextDoesNotFit)
{
    int status = 99;
    unsigned char* b = block({0x01, 0x00, 'x'});
    // The old length of 1 is the room available, and "-7" needs 2, so the block has to grow.
    b = legacy_drep_intToByte(-7, b, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 4), field({0x02, 0x00, '-', '7'}));
    std::free(b);

    b = block({0x03, 0x00, 'a', 'b', 'c'});
    // "5" fits in the three characters, so the same block comes back. The length drops to 1, and
    // the old 'b' and 'c' stay behind it.
    unsigned char* same = legacy_drep_intToByte(5, b, &status);
    EXPECT_EQ(same, b);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 5), field({0x01, 0x00, '5', 'b', 'c'}));
    std::free(b);

    b = block({0x00, 0x00});
    b = legacy_drep_intToByte(0, b, &status);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 3), field({0x01, 0x00, '0'}));
    // The field now has room for one character, so the 11 characters of INT_MIN make it grow
    // again.
    b = legacy_drep_intToByte(INT_MIN, b, &status);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 2, 11), "-2147483648");
    EXPECT_EQ(b[0], 11);
    // And back.
    EXPECT_EQ(legacy_drep_byteToInt(b, &status), INT_MIN);
    EXPECT_EQ(status, 0);
    std::free(b);
}

} // namespace
