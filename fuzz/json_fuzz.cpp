// The JSON reader of the programs (tools/common) under arbitrary bytes: json-glib's parser behind
// the check of the source. A refusal must name a place inside the document; an accepted document
// written again by the JsonWriter must read back to the same tree (a number comes back as the
// text of its literal: the writer writes integers only).
#include "common/json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using vt::tools::JsonValue;

namespace {

void write(vt::tools::JsonWriter& w, const JsonValue& v)
{
    switch (v.type) {
    case JsonValue::Type::Null:
        w.null();
        return;
    case JsonValue::Type::Bool:
        w.boolean(v.boolean);
        return;
    case JsonValue::Type::Number:
    case JsonValue::Type::String:
        w.string(v.text);
        return;
    case JsonValue::Type::Array:
        w.begin_array();
        for (const auto& item : v.items)
            write(w, item);
        w.end_array();
        return;
    case JsonValue::Type::Object:
        w.begin_object();
        for (size_t i = 0; i < v.items.size(); ++i) {
            w.key(v.keys[i]);
            write(w, v.items[i]);
        }
        w.end_object();
        return;
    }
}

bool same(const JsonValue& a, const JsonValue& b)
{
    if (a.type == JsonValue::Type::Number)
        return b.type == JsonValue::Type::String && a.text == b.text;
    if (a.type != b.type || a.boolean != b.boolean || a.text != b.text || a.keys != b.keys ||
        a.items.size() != b.items.size())
        return false;
    for (size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i]))
            return false;
    return true;
}

// "line L, column C: " with L and C inside text (C may be one past the end of its line).
bool placed_inside(const std::string& error, const std::string& text)
{
    unsigned long line = 0, column = 0;
    int used = 0;
    if (std::sscanf(error.c_str(), "line %lu, column %lu: %n", &line, &column, &used) != 2 ||
        used == 0)
        return false;
    unsigned long l = 1, longest = 1, c = 1;
    for (char ch : text) {
        if (ch == '\n') {
            ++l;
            c = 1;
        } else if (++c > longest) {
            longest = c;
        }
    }
    return line >= 1 && line <= l && column >= 1 && column <= longest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    JsonValue doc;
    std::string error;
    if (!vt::tools::parse_json(text, doc, error, {1 << 20, 64})) {
        if (!placed_inside(error, text) || doc.type != JsonValue::Type::Null)
            std::abort();
        return 0;
    }
    vt::tools::JsonWriter w;
    write(w, doc);
    JsonValue back;
    if (!vt::tools::parse_json(w.str(), back, error) || !same(doc, back))
        std::abort();
    return 0;
}
