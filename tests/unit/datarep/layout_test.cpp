// The records callers read directly keep their field order and sizes.
#include <vantrel/datarep.h>

#include <gtest/gtest.h>

#include <cstddef>

// The same records on the two data models the library is built for: LP64 (amd64, arm64) and
// ILP32 (armhf), where pointers take four bytes and align to four.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
// Picks the expected number for the data model being compiled. It is constexpr so that
// static_assert can use it, which makes a moved field stop the build before any test runs.
constexpr std::size_t by_model(std::size_t lp64, std::size_t ilp32)
{
    return sizeof(void*) == 8 ? lp64 : ilp32;
}

// With 8-byte pointers, data sits at 8, size at 16 and typeIndex at 20, which ends the record at
// 24. With 4-byte pointers, data moves up to 4 and the record ends at 16.
static_assert(sizeof(Scalar) == by_model(24, 16));
static_assert(offsetof(Scalar, kind) == 0);
static_assert(offsetof(Scalar, data) == by_model(8, 4));
static_assert(offsetof(Scalar, size) == by_model(16, 8));
static_assert(offsetof(Scalar, typeIndex) == by_model(20, 12));
static_assert(sizeof(Data) == by_model(48, 28));
static_assert(offsetof(Data, kind) == 0);
static_assert(offsetof(Data, typeName) == by_model(8, 4));
static_assert(offsetof(Data, content) == by_model(16, 8));
// Both container heads start exactly where content starts, so list and hash overlay each other and
// kind must be checked before either is read.
static_assert(offsetof(Data, content.list.first) == by_model(16, 8));
static_assert(offsetof(Data, content.hash.first) == by_model(16, 8));
static_assert(offsetof(Data, customFlag) == by_model(40, 24));
static_assert(sizeof(HashEntry) == by_model(24, 12));
static_assert(offsetof(HashEntry, next) == 0);
static_assert(offsetof(HashEntry, key) == by_model(8, 4));
static_assert(offsetof(HashEntry, value) == by_model(16, 8));
static_assert(sizeof(ListEntry) == by_model(16, 8));
static_assert(offsetof(ListEntry, value) == 0);
static_assert(offsetof(ListEntry, next) == by_model(8, 4));
// No by_model here: the record has the same 24 bytes on both models. The address starts at 8,
// which leaves 16 bytes, enough for IPv6.
static_assert(sizeof(IpAddrValue) == 24);
static_assert(offsetof(IpAddrValue, family) == 0);
static_assert(offsetof(IpAddrValue, scopeIndex) == 4);
static_assert(offsetof(IpAddrValue, address) == 8);
// Eight pointer-sized members without gaps, so an offset is position times pointer size: strSet is
// the fifth, at 4 * 8 = 32 or 4 * 4 = 16.
static_assert(sizeof(CustomScalarType) == 8 * sizeof(void*));
static_assert(offsetof(CustomScalarType, init) == 0);
static_assert(offsetof(CustomScalarType, name) == by_model(8, 4));
static_assert(offsetof(CustomScalarType, destroy) == by_model(16, 8));
static_assert(offsetof(CustomScalarType, set) == by_model(24, 12));
static_assert(offsetof(CustomScalarType, strSet) == by_model(32, 16));
static_assert(offsetof(CustomScalarType, strBufGet) == by_model(40, 20));
static_assert(offsetof(CustomScalarType, strGet) == by_model(48, 24));
static_assert(offsetof(CustomScalarType, enumValues) == by_model(56, 28));
// None is 0 in both enumerations, so a zero-filled record has no kind yet.
static_assert(DATA_NONE == 0 && DATA_SCALAR == 1 && DATA_LIST == 2 && DATA_HASH == 3);
static_assert(SCALAR_NONE == 0 && SCALAR_INT == 1 && SCALAR_STRING == 2 && SCALAR_CUSTOM == 3);

TEST(DatarepLayout, TableHasTheThirteenRowsInOrderWithTheirWordLists)
{
    const char* names[] = {
        "string",           "int",         "ip",       "eth_addr", "cenum_on_off",
        "cenum_true_false", "compression", "weekdays", "high_low", "yes_no",
        "remove",           "resolution",  "ipaddr"};
    const char* const* words[] = {nullptr,     nullptr,       nullptr,         nullptr,
                                  OffOnEnum,   FalseTrueEnum, CompressionEnum, WeekdaysEnum,
                                  HighLowEnum, YesNoEnum,     RemoveEnum,      ResolutionEnum,
                                  nullptr};
    // A row's position is its type index, so names and words need one entry per table row, in
    // table order.
    for (int i = 0; i < CUSTOM_SCALAR_TYPE_COUNT; ++i) {
        SCOPED_TRACE(names[i]);
        const CustomScalarType& row = customScalarTypes[i];
        EXPECT_STREQ(row.name, names[i]);
        // Compares pointers, not words: the row must refer to the exported list itself.
        EXPECT_EQ(row.enumValues, words[i]);
        EXPECT_EQ(row.destroy, nullptr);
        EXPECT_NE(row.init, nullptr);
        EXPECT_NE(row.set, nullptr);
        EXPECT_NE(row.strSet, nullptr);
        EXPECT_NE(row.strBufGet, nullptr);
        EXPECT_NE(row.strGet, nullptr);
    }
}

TEST(DatarepLayout, WordListsAreTheDocumentedWordsEndedByNull)
{
    struct Row {
        const char* const* list;
        std::vector<std::string> words;
    } rows[] = {
        {OffOnEnum, {"off", "on"}},
        {FalseTrueEnum, {"false", "true"}},
        {CompressionEnum, {"min", "low", "medium", "high", "very high"}},
        {WeekdaysEnum, {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}},
        {HighLowEnum, {"low", "high"}},
        {YesNoEnum, {"no", "yes"}},
        {RemoveEnum, {"no", "used", "stored", "number", "previous", "time"}},
        {ResolutionEnum, {"640x480", "320x240", "160x120"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> got;
        // The null entry is what stops this walk. Comparing whole vectors then catches missing,
        // extra and reordered words alike.
        for (const char* const* w = row.list; *w != nullptr; ++w)
            got.emplace_back(*w);
        EXPECT_EQ(got, row.words);
    }
}
