// Between the cache protocol and D-Bus: the text of a value read, the conversion of a value
// written to the property's D-Bus type, and the failure code and text of a D-Bus error.
#include "convert.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vsd {

// Types are compared for exact equality, and whatever has no case of its own falls through to
// GLib's printed form. The value is only borrowed: the caller keeps its reference.
std::string variant_to_text(GVariant* value)
{
    const GVariantType* t = g_variant_get_type(value);
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    if (g_variant_type_equal(t, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value) ? "true" : "false";
    // std::to_string promotes the byte to int, so 65 gives "65" and not "A".
    if (g_variant_type_equal(t, G_VARIANT_TYPE_BYTE))
        return std::to_string(g_variant_get_byte(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_INT16))
        return std::to_string(g_variant_get_int16(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT16))
        return std::to_string(g_variant_get_uint16(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_INT32))
        return std::to_string(g_variant_get_int32(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT32))
        return std::to_string(g_variant_get_uint32(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_INT64))
        return std::to_string(g_variant_get_int64(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT64))
        return std::to_string(g_variant_get_uint64(value));
    // g_ascii_dtostr ignores the locale, so 1.5 is not written as 1,5, and it gives enough digits
    // to read the same double back.
    if (g_variant_type_equal(t, G_VARIANT_TYPE_DOUBLE))
        return g_ascii_dtostr(buf, sizeof buf, g_variant_get_double(value));
    if (g_variant_type_equal(t, G_VARIANT_TYPE_STRING) ||
        g_variant_type_equal(t, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_type_equal(t, G_VARIANT_TYPE_SIGNATURE))
        return g_variant_get_string(value, nullptr);
    if (g_variant_type_equal(t, G_VARIANT_TYPE_BYTESTRING)) {
        // The text ends at the first NUL: the bytes a, b, 0 give "ab". Without a NUL all n bytes
        // are kept. For an empty array the pointer may be null, so memchr is skipped and the
        // result is the empty string.
        gsize n = 0;
        const char* p = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
        const void* nul = n ? std::memchr(p, 0, n) : nullptr;
        return std::string(p ? p : "", nul ? size_t(static_cast<const char*>(nul) - p) : n);
    }
    if (g_variant_type_equal(t, G_VARIANT_TYPE_VARIANT)) {
        // g_variant_get_variant returns a new reference, hence the unref. The recursion unwraps
        // nested variants, so a variant within a variant holding 5 still gives "5".
        GVariant* inner = g_variant_get_variant(value);
        std::string s = variant_to_text(inner);
        g_variant_unref(inner);
        return s;
    }
    // FALSE leaves out type annotations; an array of two strings prints as ['a', 'b'].
    gchar* printed = g_variant_print(value, FALSE);
    std::string s = printed;
    g_free(printed);
    return s;
}

namespace {

// The received value as text, for targets that take text.
bool received_text(GVariant* v, std::string* out)
{
    // Other received types, such as a double, have no text route: they get through
    // convert_for_target only when the target is null or the same type.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_INT32) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) {
        *out = variant_to_text(v);
        return true;
    }
    return false;
}

// Reads the whole of s as a decimal integer from lo to hi. A number with a minus sign lands in *sv
// with *uv zero; any other lands in *uv and, when it fits a long long, in *sv too. On false
// neither is written.
bool parse_int(const std::string& s, long long lo, unsigned long long hi, long long* sv,
               unsigned long long* uv)
{
    if (s.empty())
        return false;
    // Overflow shows only in errno, which a successful conversion does not reset, so it is cleared
    // first.
    errno = 0;
    char* end = nullptr;
    // Negative text is handled apart because strtoull accepts a minus sign and wraps, turning "-1"
    // into the largest unsigned value. With lo = 0, "-1" fails here, while "-0" passes as 0.
    if (s[0] == '-') {
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno || *end || v < lo)
            return false;
        *sv = v;
        *uv = 0;
        return true;
    }
    // strtoull skips leading white space, so the first character is checked here and " 5" is
    // refused.
    if (!(s[0] >= '0' && s[0] <= '9') && s[0] != '+')
        return false;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // *end is NUL only when the whole text was used, so "12a" fails. A lone "+" converts nothing,
    // leaves end at the start and fails too.
    if (errno || *end || v > hi)
        return false;
    *uv = v;
    *sv = v <= (unsigned long long)std::numeric_limits<long long>::max() ? (long long)v : 0;
    return true;
}

} // namespace

namespace {

// A text converted for a target type: a new floating value, or what the text is not.
struct Converted {
    // Once a converter below returns true, exactly one of these two is set. The value stays
    // floating until convert_for_target sinks it.
    GVariant* value = nullptr;
    const char* refused = nullptr;
};

// To s, o, g and ay. False when the target is none of them.
bool text_for_target(const std::string& text, const std::string& t, Converted* out)
{
    const char* s = text.c_str();
    if (t == "s") {
        // The text may come from a received byte string, which can hold bytes that are not UTF-8,
        // and g_variant_new_string requires valid UTF-8. The path and signature constructors have
        // preconditions of the same kind.
        if (!g_utf8_validate(s, -1, nullptr))
            out->refused = "valid UTF-8";
        else
            out->value = g_variant_new_string(s);
    } else if (t == "o") {
        if (!g_variant_is_object_path(s))
            out->refused = "an object path";
        else
            out->value = g_variant_new_object_path(s);
    } else if (t == "g") {
        if (!g_variant_is_signature(s))
            out->refused = "a signature";
        else
            out->value = g_variant_new_signature(s);
    } else if (t == "ay") {
        // The constructor appends the terminating NUL, so "ab" becomes an array of three bytes.
        out->value = g_variant_new_bytestring(s);
    } else {
        return false;
    }
    return true;
}

// To b and d. False when the target is neither.
bool scalar_for_target(const std::string& text, const std::string& t, Converted* out)
{
    if (t == "b") {
        // Only these four spellings count, in lower case: "True" and "yes" are refused.
        if (text == "true" || text == "1")
            out->value = g_variant_new_boolean(TRUE);
        else if (text == "false" || text == "0")
            out->value = g_variant_new_boolean(FALSE);
        else
            out->refused = "a boolean";
        return true;
    }
    if (t == "d") {
        char* end = nullptr;
        double d = g_ascii_strtod(text.c_str(), &end);
        // For empty text end already points at the NUL, which would pass for a complete parse of
        // 0, so emptiness is tested separately.
        if (text.empty() || *end)
            out->refused = "a number";
        else
            out->value = g_variant_new_double(d);
        return true;
    }
    return false;
}

// To the integer types, each within its range. False when the target is not one of them.
bool integer_for_target(const std::string& text, const std::string& t, Converted* out)
{
    // lo is signed and hi unsigned because no single 64-bit type holds both INT64_MIN and
    // UINT64_MAX.
    struct IntType {
        const char* sig;
        long long lo;
        unsigned long long hi;
    } static const ints[] = {
        {"y", 0, 255},        {"n", INT16_MIN, INT16_MAX},
        {"q", 0, UINT16_MAX}, {"i", INT32_MIN, INT32_MAX},
        {"u", 0, UINT32_MAX}, {"x", INT64_MIN, INT64_MAX},
        {"t", 0, UINT64_MAX},
    };
    for (const auto& it : ints) {
        if (t != it.sig)
            continue;
        long long sv = 0;
        unsigned long long uv = 0;
        // Refused text still returns true, since the target type was recognised: "300" for y is
        // reported as out of range, not as a type mismatch.
        if (!parse_int(text, it.lo, it.hi, &sv, &uv)) {
            out->refused = "an integer in the property's range";
            return true;
        }
        // parse_int has kept the number within the type's range, so the narrowing casts lose
        // nothing. The signed cases can read sv for either sign because their upper bounds fit a
        // long long.
        switch (t[0]) {
        case 'y':
            out->value = g_variant_new_byte(guchar(uv));
            break;
        case 'n':
            out->value = g_variant_new_int16(gint16(sv));
            break;
        case 'q':
            out->value = g_variant_new_uint16(guint16(uv));
            break;
        case 'i':
            out->value = g_variant_new_int32(gint32(sv));
            break;
        case 'u':
            out->value = g_variant_new_uint32(guint32(uv));
            break;
        case 'x':
            // uv is 0 after a minus sign, so the sign picks the source: -5 comes from sv, 5 from
            // uv.
            out->value = g_variant_new_int64(text[0] == '-' ? sv : gint64(uv));
            break;
        default:
            out->value = g_variant_new_uint64(uv);
            break;
        }
        return true;
    }
    return false;
}

std::string type_mismatch(const char* have, const char* target)
{
    return std::string("a value of type '") + have + "' cannot be given to a property of type '" +
           target + "'";
}

} // namespace

// Returns a value of which the caller owns one reference, or null with the reason in *why. A null
// target or an equal type hands the received value on as it is. Otherwise the value goes to text
// and from there to the target type: the string "7" for a u property becomes the uint32 7, and the
// int32 1 for a b property becomes true.
GVariant* convert_for_target(GVariant* received, const char* target, std::string* why)
{
    const char* have = g_variant_get_type_string(received);
    if (!target || std::strcmp(target, have) == 0)
        return g_variant_ref(received);
    std::string text;
    if (!received_text(received, &text)) {
        *why = type_mismatch(have, target);
        return nullptr;
    }
    const std::string t = target;
    Converted c;
    // The first converter that knows the target ends the chain, even when it refuses the text. A
    // target that none of them knows, such as a{sv}, ends as a type mismatch.
    if (!text_for_target(text, t, &c) && !scalar_for_target(text, t, &c) &&
        !integer_for_target(text, t, &c)) {
        *why = type_mismatch(have, target);
        return nullptr;
    }
    if (c.refused) {
        *why = "'" + text + "' is not " + c.refused + " (property type '" + target + "')";
        return nullptr;
    }
    // Sinking makes the floating reference a full one, so the caller releases this result just
    // like the one from g_variant_ref above.
    return g_variant_ref_sink(c.value);
}

namespace {

// Errors GDBus made itself (no remote error name), by their GDBusError code.
int code_for_gdbus_error(int code, int refused)
{
    switch (code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        return kErrNotFound;
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
        return kErrAccessDenied;
    case G_DBUS_ERROR_INVALID_ARGS:
    case G_DBUS_ERROR_INVALID_SIGNATURE:
        // The meaning of a bad argument depends on the kind of call, which the caller has already
        // turned into this code.
        return refused;
    case G_DBUS_ERROR_PROPERTY_READ_ONLY:
        return kErrValueRefused;
    default:
        return kErrFailed;
    }
}

// Errors a D-Bus peer sent, by their D-Bus error name.
int code_for_error_name(const std::string& name, int refused)
{
    static const struct {
        const char* name;
        int code;
    } table[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", kErrNotFound},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", kErrNotFound},
        {"org.freedesktop.DBus.Error.UnknownMethod", kErrNotFound},
        {"org.freedesktop.DBus.Error.UnknownObject", kErrNotFound},
        {"org.freedesktop.DBus.Error.UnknownInterface", kErrNotFound},
        {"org.freedesktop.DBus.Error.UnknownProperty", kErrNotFound},
        {"com.trelk.Configuration.Legacy.Error.NotFound", kErrNotFound},
        {"com.trelk.Configuration.Legacy.Error.InstanceExists", kErrCannotCreate},
        {"com.trelk.Configuration.Legacy.Error.CannotCreate", kErrCannotCreate},
        {"org.freedesktop.DBus.Error.AccessDenied", kErrAccessDenied},
        {"org.freedesktop.DBus.Error.AuthFailed", kErrAccessDenied},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", kErrAccessDenied},
        {"com.trelk.Configuration.Legacy.Error.AccessDenied", kErrAccessDenied},
        {"org.freedesktop.DBus.Error.PropertyReadOnly", kErrValueRefused},
        {"com.trelk.Configuration.Legacy.Error.InvalidValue", kErrValueRefused},
    };
    for (const auto& row : table)
        if (name == row.name)
            return row.code;
    // These names cannot sit in the static table because their code varies with the kind of call.
    if (name == "org.freedesktop.DBus.Error.InvalidArgs" ||
        name == "org.freedesktop.DBus.Error.InvalidSignature" ||
        name == "org.freedesktop.DBus.Error.LimitsExceeded")
        return refused;
    // An empty name ends here too, as with a local I/O error that no peer sent.
    return kErrFailed;
}

} // namespace

// Tries the cases in order: no error, an invalid request, then the code for the peer's error name
// or, without a name, for GDBus's own error. An InvalidArgs reply, for example, gives kErrNotFound
// for a read, kErrCannotCreate for an add and kErrValueRefused otherwise.
int code_for_dbus_error(const GError* error, CallKind kind)
{
    if (!error)
        return kErrFailed;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_INVALID_ARGUMENT)
        return kErrBadRequest; // the request named no valid D-Bus target
    // A refused argument: for a read the arguments only name what is read (GDBus answers an
    // unknown property this way); for an add the instance cannot be created.
    const int refused = kind == CallKind::Read  ? kErrNotFound
                        : kind == CallKind::Add ? kErrCannotCreate
                                                : kErrValueRefused;
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote ? remote : "";
    g_free(remote);
    // The domain alone does not tell who made the error, since GDBus also maps well-known names
    // sent by a peer to G_DBUS_ERROR. Only a missing remote name marks it as local.
    if (name.empty() && error->domain == G_DBUS_ERROR)
        return code_for_gdbus_error(error->code, refused);
    return code_for_error_name(name, refused);
}

std::string dbus_error_text(const GError* error)
{
    if (!error)
        return "D-Bus call failed";
    gchar* remote = g_dbus_error_get_remote_error(error);
    // Stripping edits the message in place and the error is const, so a copy is used. GDBus puts
    // the remote name into the message itself; unstripped, the name would appear twice in the
    // text.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text =
        remote ? std::string(remote) + ": " + copy->message : std::string(copy->message);
    g_free(remote);
    g_error_free(copy);
    return text;
}

} // namespace vsd
