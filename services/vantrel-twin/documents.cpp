// The documents on the broker. The desired one comes from the network: it is read by json-glib
// and then checked member by member; any fault refuses the whole of it, so nothing of a
// document that is not understood in full is applied. The reported one is written by
// json-glib too, so that it is valid JSON whatever bytes a parameter holds.
#include "twin.h"

#include <json-glib/json-glib.h>

#include <memory>

namespace vt::twin {
namespace {

template <typename T> struct GObjectFree {
    void operator()(T* p) const { g_object_unref(p); }
};

bool valid_name(const std::string& n)
{
    if (n.size() > 255 || n.rfind("root.", 0) != 0)
        return false;
    size_t start = 0;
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
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

bool desired_parse(const std::string& text, const Config& config, Desired& out,
                   std::string& error)
{
    if (text.size() > config.max_document_bytes) {
        error = "document larger than " + std::to_string(config.max_document_bytes) + " bytes";
        return false;
    }
    std::unique_ptr<JsonParser, GObjectFree<JsonParser>> parser(json_parser_new_immutable());
    GError* e = nullptr;
    if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                    &e)) {
        error = std::string("not JSON: ") + e->message;
        g_error_free(e);
        return false;
    }
    JsonNode* root = json_parser_get_root(parser.get());
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
        error = "not a JSON object";
        return false;
    }
    JsonObject* doc = json_node_get_object(root);
    GList* members = json_object_get_members(doc);
    for (GList* m = members; m; m = m->next) {
        std::string key = static_cast<const char*>(m->data);
        if (key != "version" && key != "parameters") {
            error = "unknown member \"" + key + "\"";
            g_list_free(members);
            return false;
        }
    }
    g_list_free(members);

    JsonNode* version = json_object_get_member(doc, "version");
    if (!version || !JSON_NODE_HOLDS_VALUE(version) ||
        json_node_get_value_type(version) != G_TYPE_INT64 || json_node_get_int(version) < 1) {
        error = "\"version\" must be a whole number above 0";
        return false;
    }
    out.version = static_cast<uint64_t>(json_node_get_int(version));

    JsonNode* params = json_object_get_member(doc, "parameters");
    if (!params || !JSON_NODE_HOLDS_OBJECT(params)) {
        error = "\"parameters\" must be an object of names and values";
        return false;
    }
    JsonObject* po = json_node_get_object(params);
    if (json_object_get_size(po) > config.max_parameters) {
        error = "more than " + std::to_string(config.max_parameters) + " parameters";
        return false;
    }
    out.parameters.clear();
    GList* names = json_object_get_members(po);
    bool ok = true;
    for (GList* m = names; m && ok; m = m->next) {
        std::string name = static_cast<const char*>(m->data);
        JsonNode* v = json_object_get_member(po, name.c_str());
        if (!valid_name(name)) {
            error = "\"" + name + "\" is not a parameter name";
            ok = false;
            break;
        }
        if (!JSON_NODE_HOLDS_VALUE(v)) {
            error = "\"" + name + "\": a value must be a string or a whole number";
            ok = false;
            break;
        }
        GType t = json_node_get_value_type(v);
        if (t == G_TYPE_STRING) {
            out.parameters.emplace_back(name, json_node_get_string(v));
        } else if (t == G_TYPE_INT64) {
            out.parameters.emplace_back(name, std::to_string(json_node_get_int(v)));
        } else {
            error = "\"" + name + "\": a value must be a string or a whole number";
            ok = false;
        }
    }
    g_list_free(names);
    return ok;
}

std::string report_json(const Config& config, const Report& r)
{
    std::unique_ptr<JsonBuilder, GObjectFree<JsonBuilder>> b(json_builder_new());
    JsonBuilder* j = b.get();
    json_builder_begin_object(j);
    json_builder_set_member_name(j, "device");
    json_builder_add_string_value(j, config.device_id.c_str());
    json_builder_set_member_name(j, "version");
    json_builder_add_int_value(j, static_cast<gint64>(r.applied));
    if (r.last.version || !r.last.result.empty()) {
        json_builder_set_member_name(j, "last");
        json_builder_begin_object(j);
        json_builder_set_member_name(j, "version");
        json_builder_add_int_value(j, static_cast<gint64>(r.last.version));
        json_builder_set_member_name(j, "result");
        json_builder_add_string_value(j, r.last.result.c_str());
        if (!r.last.reason.empty()) {
            json_builder_set_member_name(j, "reason");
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
    JsonNode* root = json_builder_get_root(j);
    json_generator_set_root(g.get(), root);
    gchar* text = json_generator_to_data(g.get(), nullptr);
    std::string out(text);
    g_free(text);
    json_node_unref(root);
    return out;
}

} // namespace vt::twin
