// The documents on the broker. The desired one comes from the network: it is read by the
// callers' strict JSON reader (tools/common) and then checked member by member; any fault refuses
// the whole of it, so nothing of a document that is not understood in full is applied. The reported
// one is written by json-glib too, so that it is valid JSON whatever bytes a parameter holds.
#include "twin.h"

#include "common/json.h"

#include <json-glib/json-glib.h>

#include <memory>

namespace vt::twin {
namespace {

// Lets unique_ptr drop the single reference that the json-glib constructors return.
template <typename T> struct GObjectFree {
    void operator()(T* p) const { g_object_unref(p); }
};

// Walks the name level by level. "root.A-1.B_2" passes; "root" alone fails because a parameter
// lies below root.
bool valid_name(const std::string& n)
{
    if (n.size() > 255 || n.rfind("root.", 0) != 0)
        return false;
    size_t start = 0;
    // The bound includes n.size() so that an empty last level is seen: for "root." the second
    // round has start and end both at 5 and refuses the name.
    while (start <= n.size()) {
        size_t dot = n.find('.', start);
        size_t end = dot == std::string::npos ? n.size() : dot;
        if (end == start)
            return false;
        for (size_t i = start; i < end; ++i)
            if (!g_ascii_isalnum(n[i]) && n[i] != '_' && n[i] != '-')
                return false;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return true;
}

// Text as JSON can carry it: valid UTF-8 as it is, anything else byte by byte as ISO-8859-1.
std::string utf8_of(const std::string& s)
{
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
        return s;
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Every byte from 0x80 up becomes a two-byte sequence: 0xE9 gives 0xC0|3 = 0xC3 and
            // 0x80|0x29 = 0xA9, which is U+00E9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A number written as digits alone, small enough for 64 bits.
bool whole_number(const vt::tools::JsonValue& v)
{
    // Eighteen digits reach at most 999999999999999999, which also fits a signed 64-bit integer,
    // so the casts to gint64 in report_json() keep such a version intact. "1.0" and "1e3" fail the
    // digit test below.
    if (v.type != vt::tools::JsonValue::Type::Number || v.text.empty() || v.text.size() > 18)
        return false;
    return v.text.find_first_not_of("0123456789") == std::string::npos;
}

// Strips the sign and leaves the rest to whole_number(): "-5" passes, "-" and "-1.5" do not.
bool negative_whole(const vt::tools::JsonValue& v)
{
    if (v.type != vt::tools::JsonValue::Type::Number || v.text.size() < 2 || v.text[0] != '-')
        return false;
    vt::tools::JsonValue rest = v;
    rest.text.erase(0, 1);
    return whole_number(rest);
}

} // namespace

// Fills out only as far as the checks get, so after false its contents must not be used;
// handle_desired() then reads nothing but error.
bool desired_parse(const std::string& text, const Config& config, Desired& out, std::string& error)
{
    using vt::tools::JsonValue;
    // Checked before parsing so that an oversized document gets its own message and is not called
    // malformed JSON.
    if (text.size() > config.max_document_bytes) {
        error = "document larger than " + std::to_string(config.max_document_bytes) + " bytes";
        return false;
    }
    // The callers' strict reader: JSON exactly, bounded, and a member named twice is refused
    // rather than resolved by taking one of the two.
    JsonValue doc;
    vt::tools::JsonLimits limits;
    limits.max_bytes = config.max_document_bytes;
    // A desired document nests only two objects, the outer one and "parameters".
    limits.max_depth = 4;
    if (!vt::tools::parse_json(text, doc, error, limits)) {
        error = "not JSON: " + error;
        return false;
    }
    if (!doc.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // A misspelt or unfamiliar member refuses the document, since ignoring it would apply
    // something other than what was sent.
    for (const std::string& key : doc.keys)
        if (key != "version" && key != "parameters") {
            error = "unknown member \"" + key + "\"";
            return false;
        }
    const JsonValue* version = doc.find("version");
    // The bridge uses 0 for "no version" (nothing pending, nothing ignored), so a document may not
    // carry it.
    if (!version || !whole_number(*version) || version->text == "0") {
        error = "\"version\" must be a whole number above 0";
        return false;
    }
    // Cannot overflow: whole_number() allowed at most 18 digits.
    out.version = g_ascii_strtoull(version->text.c_str(), nullptr, 10);
    const JsonValue* params = doc.find("parameters");
    if (!params || !params->is_object()) {
        error = "\"parameters\" must be an object of names and values";
        return false;
    }
    if (params->keys.size() > config.max_parameters) {
        error = "more than " + std::to_string(config.max_parameters) + " parameters";
        return false;
    }
    out.parameters.clear();
    // keys and items run in parallel: the value of keys[i] is items[i].
    for (size_t i = 0; i < params->keys.size(); ++i) {
        const std::string& name = params->keys[i];
        const JsonValue& v = params->items[i];
        if (!valid_name(name)) {
            error = "\"" + name + "\" is not a parameter name";
            return false;
        }
        if (v.is_string()) {
            out.parameters.emplace_back(name, v.text);
        } else if (v.type == JsonValue::Type::Number && (whole_number(v) || negative_whole(v))) {
            // The number's own text is kept, so 5 and "5" set the same value. Fractions,
            // exponents, booleans, null and nested values end in the refusal below.
            out.parameters.emplace_back(name, v.text);
        } else {
            error = "\"" + name + "\": a value must be a string or a whole number";
            return false;
        }
    }
    return true;
}

// Builds an object such as
// {"device":"d1","version":7,"last":{"version":8,"result":"refused"},"values":{"root.A":"1"}}.
// "version" is the last applied one, while "last" is the outcome of the last document handled, so
// the two can differ.
std::string report_json(const Config& config, const Report& r)
{
    std::unique_ptr<JsonBuilder, GObjectFree<JsonBuilder>> b(json_builder_new());
    JsonBuilder* j = b.get();
    json_builder_begin_object(j);
    json_builder_set_member_name(j, "device");
    // Needs no utf8_of(): config_load() admits only ASCII letters, digits and three signs in a
    // device-id.
    json_builder_add_string_value(j, config.device_id.c_str());
    json_builder_set_member_name(j, "version");
    json_builder_add_int_value(j, static_cast<gint64>(r.applied));
    // Both are tested because a malformed document leaves an outcome with version 0 and a result.
    // Only when neither is set is "last" left out.
    if (r.last.version || !r.last.result.empty()) {
        json_builder_set_member_name(j, "last");
        json_builder_begin_object(j);
        json_builder_set_member_name(j, "version");
        json_builder_add_int_value(j, static_cast<gint64>(r.last.version));
        json_builder_set_member_name(j, "result");
        json_builder_add_string_value(j, r.last.result.c_str());
        if (!r.last.reason.empty()) {
            json_builder_set_member_name(j, "reason");
            // Reasons can quote text from elsewhere, so they are made valid UTF-8 before json-glib
            // gets them.
            json_builder_add_string_value(j, utf8_of(r.last.reason).c_str());
        }
        if (!r.last.refused.empty()) {
            json_builder_set_member_name(j, "refused");
            json_builder_begin_array(j);
            for (const Refusal& f : r.last.refused) {
                json_builder_begin_object(j);
                json_builder_set_member_name(j, "name");
                json_builder_add_string_value(j, utf8_of(f.name).c_str());
                json_builder_set_member_name(j, "reason");
                json_builder_add_string_value(j, utf8_of(f.reason).c_str());
                json_builder_end_object(j);
            }
            json_builder_end_array(j);
        }
        json_builder_end_object(j);
    }
    // Zero means that no stale version has been turned away, and the member is left out.
    if (r.ignored_version) {
        json_builder_set_member_name(j, "ignored");
        json_builder_begin_object(j);
        json_builder_set_member_name(j, "version");
        json_builder_add_int_value(j, static_cast<gint64>(r.ignored_version));
        json_builder_set_member_name(j, "reason");
        json_builder_add_string_value(j, r.ignored_reason.c_str());
        json_builder_end_object(j);
    }
    json_builder_set_member_name(j, "values");
    json_builder_begin_object(j);
    for (const auto& [name, value] : r.values) {
        json_builder_set_member_name(j, utf8_of(name).c_str());
        json_builder_add_string_value(j, utf8_of(value).c_str());
    }
    json_builder_end_object(j);
    json_builder_end_object(j);

    std::unique_ptr<JsonGenerator, GObjectFree<JsonGenerator>> g(json_generator_new());
    // json_builder_get_root hands over a reference of its own, which is released below once the
    // text exists.
    JsonNode* root = json_builder_get_root(j);
    json_generator_set_root(g.get(), root);
    gchar* text = json_generator_to_data(g.get(), nullptr);
    std::string out(text);
    g_free(text);
    json_node_unref(root);
    return out;
}

} // namespace vt::twin
