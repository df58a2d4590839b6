// The JSON text of a schema entry (docs/schema.md). Every member is always present, null where
// the entry has nothing to say, so that a reader can tell "not known" from a missing key. Texts
// that are not UTF-8 are read as ISO-8859-1.
#include "schema/schema_internal.h"

#include <glib.h>

#include <cstdio>
#include <string_view>

namespace vt::schema {

namespace {

// A text that is not UTF-8 (vantreld holds bytes as its files give them, Latin-1 alike) is read
// as ISO-8859-1, so that the document stays valid JSON.
std::string as_utf8(std::string_view s)
{
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
        return std::string(s);
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void append_string(std::string_view raw, std::string* out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string s = as_utf8(raw);
    *out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            *out += "\\\"";
            break;
        case '\\':
            *out += "\\\\";
            break;
        case '\n':
            *out += "\\n";
            break;
        case '\r':
            *out += "\\r";
            break;
        case '\t':
            *out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                *out += "\\u00";
                *out += kHex[c >> 4];
                *out += kHex[c & 15];
            } else {
                *out += static_cast<char>(c);
            }
        }
    }
    *out += '"';
}

void append_text_or_null(const char* s, std::string* out)
{
    if (s)
        append_string(s, out);
    else
        *out += "null";
}

void member(const char* name, std::string* out)
{
    if (out->back() != '{')
        *out += ',';
    append_string(name, out);
    *out += ':';
}

const char* bool_text(int v)
{
    return v ? "true" : "false";
}

constexpr const char* kKinds[] = {"parameter", "group", "dynamic-group", "instance"};
constexpr const char* kWatch[] = {"events", "polled", "writes-only"};

// "0-100", "0,90,180,270", "-10--5,0-10,20-": the intervals as the "range=" grammar writes them.
void append_range_text(const VantrelSchemaEntry& e, std::string* out)
{
    std::string text;
    for (size_t i = 0; i < e.interval_count; ++i) {
        const auto& iv = e.intervals[i];
        if (i)
            text += ',';
        text += std::to_string(iv.min);
        if (!iv.has_max)
            text += '-';
        else if (iv.max != iv.min)
            text += '-' + std::to_string(iv.max);
    }
    append_string(text, out);
}

void append_constraint(const VantrelSchemaEntry& e, std::string* out)
{
    switch (e.constraint) {
    case VANTREL_SCHEMA_RANGE:
        *out += "{\"range\":";
        append_range_text(e, out);
        *out += ",\"intervals\":[";
        for (size_t i = 0; i < e.interval_count; ++i) {
            const auto& iv = e.intervals[i];
            if (i)
                *out += ',';
            *out += "{\"min\":" + std::to_string(iv.min) + ",\"max\":";
            *out += iv.has_max ? std::to_string(iv.max) : std::string("null");
            *out += '}';
        }
        *out += "]}";
        return;
    case VANTREL_SCHEMA_OPTIONS:
        *out += "{\"options\":[";
        for (size_t i = 0; i < e.option_count; ++i) {
            if (i)
                *out += ',';
            append_string(e.options[i], out);
        }
        *out += "]}";
        return;
    case VANTREL_SCHEMA_LENGTH:
        *out += "{\"maxlen\":";
        *out += e.max_length >= 0 ? std::to_string(e.max_length) : std::string("null");
        *out += ",\"minlen\":";
        *out += e.min_length >= 0 ? std::to_string(e.min_length) : std::string("null");
        *out += '}';
        return;
    case VANTREL_SCHEMA_NO_CONSTRAINT:
        break;
    }
    *out += "null";
}

} // namespace

void append_json(const VantrelSchemaEntry& e, std::string* out)
{
    *out += '{';
    member("name", out);
    append_string(e.name, out);
    member("backend", out);
    append_string(e.backend == VANTREL_SCHEMA_MAPPED ? "mapped" : "legacy", out);
    member("kind", out);
    append_string(kKinds[e.kind], out);
    member("type", out);
    append_text_or_null(e.type, out);
    member("constraint", out);
    append_constraint(e, out);
    member("default", out);
    append_text_or_null(e.default_value, out);
    member("out_of_range", out);
    *out += e.out_of_range == VANTREL_SCHEMA_REFUSED     ? "\"refused\""
            : e.out_of_range == VANTREL_SCHEMA_CORRECTED ? "\"corrected\""
                                                         : "null";
    member("access", out);
    *out += std::string("{\"read\":") + bool_text(e.can_read) +
            ",\"write\":" + bool_text(e.can_write) + ",\"create\":" + bool_text(e.can_create) +
            ",\"delete\":" + bool_text(e.can_delete) + "}";
    member("write_only", out);
    *out += bool_text(e.write_only);
    member("constant", out);
    *out += bool_text(e.constant);
    member("description", out);
    append_text_or_null(e.description, out);
    member("unit", out);
    append_text_or_null(e.unit, out);
    member("labels", out);
    if (e.label_count == 0) {
        *out += "null";
    } else {
        *out += '{';
        for (size_t i = 0; i < e.label_count; ++i) {
            if (i)
                *out += ',';
            append_string(e.label_values[i], out);
            *out += ':';
            append_string(e.label_texts[i], out);
        }
        *out += '}';
    }
    member("templates", out);
    if (e.kind != VANTREL_SCHEMA_DYNAMIC_GROUP || e.template_count == 0) {
        *out += "null";
    } else {
        *out += '[';
        for (size_t i = 0; i < e.template_count; ++i) {
            if (i)
                *out += ',';
            append_string(e.templates[i], out);
        }
        *out += ']';
    }
    member("limits", out);
    if (e.kind == VANTREL_SCHEMA_DYNAMIC_GROUP && e.max_instances >= 0)
        *out += "{\"max_instances\":" + std::to_string(e.max_instances) + "}";
    else
        *out += "null";
    member("watch", out);
    append_string(kWatch[e.watch], out);
    member("declared", out);
    if (e.declared_file) {
        std::string at = e.declared_file;
        if (e.declared_line)
            at += ':' + std::to_string(e.declared_line);
        append_string(at, out);
    } else {
        *out += "null";
    }
    *out += '}';
}

} // namespace vt::schema
