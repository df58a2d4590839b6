// The schema entry keeps its field order and sizes on both data models, and the verdict of a
// write reads an entry's constraint as documented, for entries a caller builds itself (a form
// that holds a copy of the schema).
#include <vantrel/schema.h>

#include <gtest/gtest.h>

#include <glib.h>

#include <cstddef>

// Pins the binary layout of a schema entry at compile time and the outcome of checking a value
// against it at run time. The assertions stop the build when a checked offset or size changes. The
// test then fills entries by hand, passes them with a value to vantrel_schema_verdict and compares
// the answer as text. Only 8-byte and 4-byte pointers have expected numbers, so another size stops
// here.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
// It has to be constexpr because static_assert takes constant expressions only; the entry size,
// for example, becomes 208 or 120.
constexpr std::size_t by_model(std::size_t lp64, std::size_t ilp32)
{
    return sizeof(void*) == 8 ? lp64 : ilp32;
}

static_assert(sizeof(VantrelSchemaInterval) == 12);
static_assert(sizeof(VantrelSchemaEntry) == by_model(208, 120));
static_assert(offsetof(VantrelSchemaEntry, name) == 0);
static_assert(offsetof(VantrelSchemaEntry, backend) == by_model(8, 4));
// The second column is not half the first: name shrinks from 8 bytes to 4, but the step from
// backend to kind is 4 on both models.
static_assert(offsetof(VantrelSchemaEntry, kind) == by_model(12, 8));
static_assert(offsetof(VantrelSchemaEntry, type) == by_model(16, 12));
static_assert(offsetof(VantrelSchemaEntry, constraint) == by_model(24, 16));
static_assert(offsetof(VantrelSchemaEntry, interval_count) == by_model(32, 20));
static_assert(offsetof(VantrelSchemaEntry, intervals) == by_model(40, 24));
static_assert(offsetof(VantrelSchemaEntry, option_count) == by_model(48, 28));
static_assert(offsetof(VantrelSchemaEntry, options) == by_model(56, 32));
static_assert(offsetof(VantrelSchemaEntry, min_length) == by_model(64, 36));
static_assert(offsetof(VantrelSchemaEntry, max_length) == by_model(72, 40));
static_assert(offsetof(VantrelSchemaEntry, default_value) == by_model(80, 44));
static_assert(offsetof(VantrelSchemaEntry, out_of_range) == by_model(88, 48));
static_assert(offsetof(VantrelSchemaEntry, can_read) == by_model(92, 52));
static_assert(offsetof(VantrelSchemaEntry, can_delete) == by_model(104, 64));
static_assert(offsetof(VantrelSchemaEntry, write_only) == by_model(108, 68));
static_assert(offsetof(VantrelSchemaEntry, constant) == by_model(112, 72));
static_assert(offsetof(VantrelSchemaEntry, description) == by_model(120, 76));
static_assert(offsetof(VantrelSchemaEntry, unit) == by_model(128, 80));
static_assert(offsetof(VantrelSchemaEntry, label_count) == by_model(136, 84));
static_assert(offsetof(VantrelSchemaEntry, label_values) == by_model(144, 88));
static_assert(offsetof(VantrelSchemaEntry, label_texts) == by_model(152, 92));
static_assert(offsetof(VantrelSchemaEntry, template_count) == by_model(160, 96));
static_assert(offsetof(VantrelSchemaEntry, templates) == by_model(168, 100));
static_assert(offsetof(VantrelSchemaEntry, max_instances) == by_model(176, 104));
static_assert(offsetof(VantrelSchemaEntry, watch) == by_model(184, 108));
static_assert(offsetof(VantrelSchemaEntry, declared_file) == by_model(192, 112));
static_assert(offsetof(VantrelSchemaEntry, declared_line) == by_model(200, 116));

namespace {

// Value initialisation zeroes whatever is not set here, so pointers are null and counts 0 until a
// test fills them. The type pointer is stored as given, so its string must outlive the entry.
VantrelSchemaEntry parameter(VantrelSchemaBackend backend, const char* type)
{
    VantrelSchemaEntry e{};
    e.name = "root.X.Y";
    e.backend = backend;
    e.kind = VANTREL_SCHEMA_PARAMETER;
    e.type = type;
    e.min_length = e.max_length = -1;
    return e;
}

// Folds the verdict and the replacement value into one string, so a table row can state both. Any
// verdict other than accepted or refused takes the last branch, which needs a non-null
// replacement.
std::string verdict(const VantrelSchemaEntry& e, const char* value)
{
    char* to = nullptr;
    const VantrelSchemaVerdict v = vantrel_schema_verdict(&e, value, &to);
    std::string s = v == VANTREL_SCHEMA_ACCEPTED          ? "accepted"
                    : v == VANTREL_SCHEMA_VERDICT_REFUSED ? "refused"
                                                          : std::string("corrected to ") + to;
    // The text is already copied into s, and g_free ignores the null left when no replacement was
    // given.
    g_free(to);
    return s;
}

TEST(SchemaVerdict, ReadsLengthsOpenRangesAndTypesOfEachBackEnd)
{
    VantrelSchemaEntry label = parameter(VANTREL_SCHEMA_LEGACY, "string");
    label.constraint = VANTREL_SCHEMA_LENGTH;
    label.min_length = 1;
    label.max_length = 8;
    VantrelSchemaEntry open = parameter(VANTREL_SCHEMA_MAPPED, "int");
    // The third number says whether the second is an upper bound, so -10 to -5 is closed and 20
    // runs on upwards, its 0 ignored.
    const VantrelSchemaInterval from[] = {{-10, -5, 1}, {20, 0, 0}};
    open.constraint = VANTREL_SCHEMA_RANGE;
    // A value outside both intervals moves to the nearest bound: 7 is 12 from -5 and 13 from 20,
    // so it becomes -5, while 8 becomes 20. A number too large for an int, 2147483648, is refused
    // instead.
    open.out_of_range = VANTREL_SCHEMA_CORRECTED;
    open.interval_count = 2;
    open.intervals = from;
    VantrelSchemaEntry legacy_int = parameter(VANTREL_SCHEMA_LEGACY, "int");
    VantrelSchemaEntry address = parameter(VANTREL_SCHEMA_LEGACY, "ip");
    VantrelSchemaEntry constant = parameter(VANTREL_SCHEMA_LEGACY, "string");
    constant.constant = 1;
    const struct {
        const VantrelSchemaEntry* entry;
        const char* value;
        const char* verdict;
    } rows[] = {
        {&label, "", "refused"},
        {&label, "a", "accepted"},
        {&label, "12345678", "accepted"},
        {&label, "123456789", "refused"},
        {&open, "-11", "corrected to -10"},
        {&open, "-4", "corrected to -5"},
        {&open, "7", "corrected to -5"},
        {&open, "8", "corrected to 20"},
        {&open, "2147483647", "accepted"},
        {&open, "2147483648", "refused"},
        {&legacy_int, "+5", "accepted"},
        {&legacy_int, " 5", "refused"},
        {&legacy_int, "0x10", "refused"},
        {&legacy_int, "", "refused"},
        {&address, "192.168.0.1", "accepted"},
        {&address, "300.1.2.3", "refused"},
        {&constant, "anything", "refused"},
    };
    // One side is a std::string, so this compares contents and not addresses.
    for (const auto& r : rows)
        EXPECT_EQ(verdict(*r.entry, r.value), r.verdict) << r.value;
}

} // namespace
