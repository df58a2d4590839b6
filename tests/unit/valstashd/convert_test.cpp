// The service's value conversions, error codes and value-block reader, from its own sources.
#include "convert.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <string>

using namespace vsd;

namespace {

// Runs tables of GVariants, D-Bus errors and raw bytes through the conversion and wire functions
// and compares what comes out with expected texts, codes and frame states. Values on their way to
// a property go through convert_for_target, values read go through variant_to_text, and the wire
// test hands byte strings straight to the block and frame readers. The helper printed turns a
// converted value into text and drops the caller's reference, so the value must not be used
// afterwards; a null becomes "(refused)". The value tables start with floating GVariants, which
// their loops sink before use and release at the end.
std::string printed(GVariant* v)
{
    if (!v)
        return "(refused)";
    // TRUE asks for type annotations: an int32 prints as 7 but a uint32 as "uint32 7", so a
    // conversion that left the wrong integer type cannot pass.
    gchar* p = g_variant_print(v, TRUE);
    std::string s = p;
    g_free(p);
    g_variant_unref(v);
    return s;
}

TEST(ValstashdConvert, ReceivedValuesTakeTheTypeOfTheProperty)
{
    // Limits are tested from both sides: 255 fits y and 256 does not, -32768 fits n and -32769
    // does not, and the text 4294967295 fits u while one more is refused. Text must be a number to
    // its end, so "12abc" is refused rather than read as 12.
    struct Row {
        GVariant* received;
        const char* target;
        const char* expected;
    } rows[] = {
        {g_variant_new_int32(7), nullptr, "7"}, // type unknown: as sent
        {g_variant_new_int32(7), "i", "7"},
        {g_variant_new_int32(7), "u", "uint32 7"},
        {g_variant_new_int32(-1), "u", "(refused)"},
        {g_variant_new_int32(255), "y", "byte 0xff"},
        {g_variant_new_int32(256), "y", "(refused)"},
        {g_variant_new_int32(-32768), "n", "int16 -32768"},
        {g_variant_new_int32(-32769), "n", "(refused)"},
        {g_variant_new_int32(5), "x", "int64 5"},
        {g_variant_new_int32(5), "t", "uint64 5"},
        {g_variant_new_int32(1), "b", "true"},
        {g_variant_new_int32(2), "b", "(refused)"},
        {g_variant_new_boolean(TRUE), "s", "'true'"},
        {g_variant_new_bytestring("abc"), "s", "'abc'"},
        {g_variant_new_bytestring("\xff"), "s", "(refused)"}, // not UTF-8
        {g_variant_new_string("abc"), "ay", "b'abc'"},
        {g_variant_new_string("4294967295"), "u", "uint32 4294967295"},
        {g_variant_new_string("4294967296"), "u", "(refused)"},
        {g_variant_new_string("12abc"), "i", "(refused)"},
        {g_variant_new_string(""), "i", "(refused)"},
        {g_variant_new_string("/a/b"), "o", "objectpath '/a/b'"},
        {g_variant_new_string("a/b"), "o", "(refused)"},
        {g_variant_new_string("2.5"), "d", "2.5"},
        {g_variant_new_string("x"), "a{sv}", "(refused)"},
    };
    for (auto& row : rows) {
        // A new GVariant is floating; sinking it makes the row the owner, which the unref at the
        // end of the loop pairs with.
        g_variant_ref_sink(row.received);
        SCOPED_TRACE(std::string(g_variant_get_type_string(row.received)) + " -> " +
                     (row.target ? row.target : "?"));
        // Declared inside the loop so that the reason from an earlier refusal cannot satisfy the
        // check for a later one.
        std::string why;
        GVariant* out = convert_for_target(row.received, row.target, &why);
        // This drops the reference to out, and row.received is dropped separately below, so
        // convert_for_target must return a reference of its own even when the value passes through
        // unchanged.
        EXPECT_EQ(printed(out), row.expected);
        if (std::string(row.expected) == "(refused)") {
            EXPECT_FALSE(why.empty());
        }
        g_variant_unref(row.received);
    }
}

TEST(ValstashdConvert, ValuesReadBecomeTexts)
{
    // Byte arrays end at their first NUL, so the five bytes of "ab\0cd" give "ab", and an array
    // without a NUL is taken whole. A variant is unwrapped to its content, and a tuple falls back
    // to GVariant's printed form.
    struct Row {
        GVariant* value;
        const char* text;
    } rows[] = {
        {g_variant_new_boolean(TRUE), "true"},
        {g_variant_new_boolean(FALSE), "false"},
        {g_variant_new_uint32(4000000000u), "4000000000"},
        {g_variant_new_int64(-5), "-5"},
        {g_variant_new_byte(200), "200"},
        {g_variant_new_string("grün"), "grün"},
        {g_variant_new_bytestring("ab"), "ab"},
        {g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "ab\0cd", 5, 1), "ab"},
        {g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "ab", 2, 1), "ab"}, // no NUL
        {g_variant_new_variant(g_variant_new_int32(3)), "3"},
        {g_variant_new_double(0.5), "0.5"},
        {g_variant_new("(is)", 1, "a"), "(1, 'a')"},
    };
    for (auto& row : rows) {
        g_variant_ref_sink(row.value);
        EXPECT_EQ(variant_to_text(row.value), row.text);
        g_variant_unref(row.value);
    }
}

TEST(ValstashdConvert, DbusErrorsBecomeFailureCodes)
{
    // The code depends on the kind of call as well as the name: InvalidArgs gives 103 for Add, 105
    // for Write and 101 for Read. A name nobody knows gives 106, the same as NoReply.
    struct Row {
        const char* name;
        CallKind kind;
        int code;
    } rows[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", CallKind::Write, 101},
        {"org.freedesktop.DBus.Error.UnknownProperty", CallKind::Read, 101},
        {"org.freedesktop.DBus.Error.UnknownMethod", CallKind::Add, 101},
        {"com.trelk.Configuration.Legacy.Error.NotFound", CallKind::Read, 101},
        {"com.trelk.Configuration.Legacy.Error.InstanceExists", CallKind::Add, 103},
        {"org.freedesktop.DBus.Error.InvalidArgs", CallKind::Add, 103},
        {"org.freedesktop.DBus.Error.InvalidArgs", CallKind::Write, 105},
        {"org.freedesktop.DBus.Error.InvalidArgs", CallKind::Read, 101},
        {"org.freedesktop.DBus.Error.AccessDenied", CallKind::Write, 104},
        {"org.freedesktop.DBus.Error.PropertyReadOnly", CallKind::Write, 105},
        {"org.freedesktop.DBus.Error.NoReply", CallKind::Read, 106},
        {"com.example.Whatever", CallKind::Write, 106},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GError* e = g_dbus_error_new_for_dbus_error(row.name, "why");
        EXPECT_EQ(code_for_dbus_error(e, row.kind), row.code);
        // GLib puts a prefix of its own before the name in the error's message; the text expected
        // here has only the name and the message.
        EXPECT_EQ(dbus_error_text(e), std::string(row.name) + ": why");
        g_error_free(e);
    }
    // This error arises in GLib itself and carries no D-Bus name, so the code has to come from its
    // domain and number.
    GError* timeout = g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
    EXPECT_EQ(code_for_dbus_error(timeout, CallKind::Read), 106);
    g_error_free(timeout);
    GError* no_target = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                    "'a/b' is not a valid D-Bus object path");
    EXPECT_EQ(code_for_dbus_error(no_target, CallKind::Read), 102);
    g_error_free(no_target);
}

TEST(ValstashdWire, ValueBlocksMustBeExact)
{
    // The first four bytes, low byte first, count the value's data only: 4 here. The type string
    // "i" with its NUL and the data follow, 4 + 2 + 4 = 10 bytes in all. The explicit length keeps
    // the string from ending at the first NUL.
    std::string five("\x04\x00\x00\x00i\x00\x05\x00\x00\x00", 10);
    GVariant* v = parse_value_block(five);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(g_variant_get_int32(v), 5);
    EXPECT_EQ(value_block(v), five);
    g_variant_unref(v);
    EXPECT_EQ(parse_value_block(five.substr(0, 9)), nullptr);                  // a byte short
    EXPECT_EQ(parse_value_block(five + "x"), nullptr);                         // a byte over
    EXPECT_EQ(parse_value_block(std::string("\x00\x00\x00\x00", 4)), nullptr); // no type string
    EXPECT_EQ(parse_value_block(std::string("\x01\x00\x00\x00(\x00x", 7)), nullptr); // invalid type
    EXPECT_EQ(parse_value_block(std::string("\x01\x00\x00\x00*\x00x", 7)), nullptr); // indefinite
    // A string without its NUL is not in normal form.
    EXPECT_EQ(parse_value_block(std::string("\x02\x00\x00\x00s\x00"
                                            "ab",
                                            8)),
              nullptr);

    // Types GVariant has and D-Bus does not: the value is passed on over D-Bus as it came, so
    // none of them is taken (a maybe, a dict entry outside an array, an empty tuple).
    for (const char* type : {"ms", "mi", "{sv}", "()", "a{sms}", "(ims)"}) {
        // Empty data marked as untrusted gives a value of each type without writing its bytes by
        // hand; GVariant reads default contents where the data does not fit.
        GVariant* made = g_variant_ref_sink(
            g_variant_new_from_data(G_VARIANT_TYPE(type), nullptr, 0, FALSE, nullptr, nullptr));
        // The normal form makes the bytes valid for the type, so a refusal can only be due to the
        // type itself.
        GVariant* normal = g_variant_get_normal_form(made);
        EXPECT_EQ(parse_value_block(value_block(normal)), nullptr) << type;
        g_variant_unref(normal);
        g_variant_unref(made);
    }

    size_t total = 0;
    // Three bytes cannot hold the four-byte length, so there is nothing to judge yet.
    EXPECT_EQ(frame_status(std::string("\x08\x00\x00", 3), &total), FrameStatus::Incomplete);
    EXPECT_EQ(frame_status(std::string("\x08\x00\x00\x00\x08\x00\x00\x00", 8), &total),
              FrameStatus::Complete);
    // The length counts the whole frame including its own four bytes, so 8 describes a header with
    // no payload.
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(frame_status(std::string("\x07\x00\x00\x00", 4), &total), FrameStatus::Malformed);
    // Low byte first this is 0x400001, one more than 4 MiB, and it is refused from the length
    // alone, before any payload is there.
    EXPECT_EQ(frame_status(std::string("\x01\x00\x40\x00", 4), &total), FrameStatus::Malformed);
}

} // namespace
