// Reading JSON from outside: json-glib parses the document and decodes its strings; a check of
// the source before it and a cursor over the source beside the tree it builds cover what
// json-glib 1.6 (Debian 12) does not.
//
// What json-glib 1.6 lets through or loses, and what is done about it:
// - It takes more than JSON: single-quoted strings, comments, hexadecimal and leading-zero
//   numbers ("0x10", "01", "1.", ".5"), unknown escapes ("\x" reads as "x"), raw control
//   characters and line breaks inside strings. It has no bound on nesting (it recurses on the C
//   stack) and its error places point at the token before the fault or at the fault, depending
//   on the rule broken. check_source() therefore walks the source first: RFC 8259 exactly, the
//   size and depth bounds, and the place of any fault in lines and bytes.
// - It keeps the last of two members of one name. check_source() refuses a repeated name with
//   the places of both.
// - Its numbers are 64-bit integers or doubles (an integer past 2^63 comes back as -1, 1e400 as
//   infinity); its strings end at the first NUL, so "\u0000" is lost. The tree is therefore
//   turned into JsonValue with a cursor over the source beside it: a number keeps its literal as
//   written, a string with "\u0000" is decoded by json-glib piece by piece around it.
// The document that json-glib sees has passed the check, so a failure of json-glib or a tree
// that does not follow the source is reported as what it is, with the place the cursor reached.
#include "json.h"

#include "json_text.h"
#include "support/support.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace vt::tools {

const JsonValue* JsonValue::find(std::string_view k) const
{
    for (size_t i = 0; i < keys.size() && i < items.size(); ++i)
        if (keys[i] == k)
            return &items[i];
    return nullptr;
}

namespace {

// "line L, column C" of a byte offset of text, both counted from 1.
std::string place_of(std::string_view text, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string fault_at(std::string_view text, size_t offset, const std::string& what)
{
    return place_of(text, offset) + ": " + what;
}

bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text of one string token (quotes included) as json-glib decodes it. The token has passed
// the check and holds no "\u0000".
bool decode_with_json_glib(std::string_view token, std::string& out)
{
    vt::ObjectPtr<JsonParser> parser(json_parser_new());
    if (!json_parser_load_from_data(parser.get(), token.data(), static_cast<gssize>(token.size()),
                                    nullptr))
        return false;
    JsonNode* root = json_parser_get_root(parser.get());
    if (!root || JSON_NODE_HOLDS_VALUE(root) == FALSE ||
        json_node_get_value_type(root) != G_TYPE_STRING)
        return false;
    out = json_node_get_string(root);
    return true;
}

// The member names of one object seen so far, for refusing a repeated one. Names without an
// escape are compared as they stand in the source; the others as json-glib decodes them.
class MemberNames {
  public:
    // Adds the name of the member whose key starts at offset; false when the object has it
    // already, with the offset of the first one.
    bool add(std::string_view name, size_t offset, size_t& first)
    {
        if (index_.empty()) {
            for (const auto& s : seen_)
                if (s.name == name) {
                    first = s.offset;
                    return false;
                }
            seen_.push_back({name, offset});
            if (seen_.size() > kLinear)
                for (const auto& s : seen_)
                    index_.emplace(s.name, s.offset);
            return true;
        }
        const auto [it, fresh] = index_.emplace(name, offset);
        first = it->second;
        return fresh;
    }
    // A place for a decoded name that lives as long as this object's check.
    std::string_view keep(std::string decoded)
    {
        decoded_.push_back(std::make_unique<std::string>(std::move(decoded)));
        return *decoded_.back();
    }

  private:
    static constexpr size_t kLinear = 16; // small objects: a scan beats a hash table
    struct Seen {
        std::string_view name;
        size_t offset;
    };
    std::vector<Seen> seen_;
    std::unordered_map<std::string_view, size_t> index_;
    std::vector<std::unique_ptr<std::string>> decoded_;
};

// The walk over the source before json-glib sees it: grammar, bounds, unique member names.
// Nothing is built; the first fault stops it.
class SourceCheck {
  public:
    SourceCheck(std::string_view t, const JsonLimits& limits)
        : t_(t), max_depth_(std::clamp(limits.max_depth, 0, kJsonDepthCeiling))
    {
    }

    bool document(std::string& error)
    {
        skip_ws();
        bool ok = value(0);
        if (ok) {
            skip_ws();
            if (pos_ != t_.size())
                ok = fail("unexpected text after the document");
        }
        if (!ok)
            error = error_;
        return ok;
    }

  private:
    // What a string token held besides plain text.
    struct StringShape {
        bool escaped = false; // a backslash: its text is not the source between the quotes
        bool nul = false;     // a "\u0000"
    };

    bool fail(const std::string& what) { return fail_at(pos_, what); }
    bool fail_at(size_t offset, const std::string& what)
    {
        if (error_.empty())
            error_ = fault_at(t_, offset, what);
        return false;
    }

    void skip_ws()
    {
        while (pos_ < t_.size() && is_ws(t_[pos_]))
            ++pos_;
    }

    // Takes c when it is the next character.
    bool eat(char c)
    {
        if (pos_ >= t_.size() || t_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }

    bool literal(std::string_view word)
    {
        if (t_.substr(pos_, word.size()) != word)
            return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    bool value(int depth)
    {
        if (depth > max_depth_)
            return fail("nested too deeply");
        if (pos_ >= t_.size())
            return fail("unexpected end of file");
        StringShape shape;
        switch (t_[pos_]) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string(shape);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // After a member or an element: true with more set when a ',' follows, true with more
    // cleared at the closing bracket, a failure otherwise.
    bool separator(char close, const char* expected, bool& more)
    {
        skip_ws();
        more = eat(',');
        if (more || eat(close))
            return true;
        return fail(expected);
    }

    // A member name, checked against the others of its object.
    bool member_name(MemberNames& names)
    {
        const size_t start = pos_;
        StringShape shape;
        if (!string(shape))
            return false;
        const std::string_view token = t_.substr(start, pos_ - start);
        if (shape.nul)
            return fail_at(start, "NUL character (\\u0000) in a member name");
        std::string_view name = token.substr(1, token.size() - 2);
        if (shape.escaped) {
            std::string decoded;
            if (!decode_with_json_glib(token, decoded))
                return fail_at(start, "member name not readable by json-glib");
            name = names.keep(std::move(decoded));
        }
        size_t first = 0;
        if (names.add(name, start, first))
            return true;
        return fail_at(start, "duplicate member name " + shortened(token) + " (first at " +
                                  place_of(t_, first) + ")");
    }

    // A token for a message: long ones cut after about 60 bytes, at a character's start.
    static std::string shortened(std::string_view token)
    {
        constexpr size_t kShown = 60;
        if (token.size() <= kShown + 4)
            return std::string(token);
        size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80)
            --cut;
        return std::string(token.substr(0, cut)) + "...\"";
    }

    bool object(int depth)
    {
        ++pos_;
        skip_ws();
        if (eat('}'))
            return true;
        MemberNames names;
        for (bool more = true; more;) {
            skip_ws();
            if (pos_ >= t_.size() || t_[pos_] != '"')
                return fail("expected a member name in double quotes");
            if (!member_name(names))
                return false;
            skip_ws();
            if (!eat(':'))
                return fail("expected ':' after the member name");
            skip_ws();
            if (!value(depth + 1))
                return false;
            if (!separator('}', "expected ',' or '}'", more))
                return false;
        }
        return true;
    }

    bool array(int depth)
    {
        ++pos_;
        skip_ws();
        if (eat(']'))
            return true;
        for (bool more = true; more;) {
            skip_ws();
            if (!value(depth + 1))
                return false;
            if (!separator(']', "expected ',' or ']'", more))
                return false;
        }
        return true;
    }

    bool hex4(uint32_t& v)
    {
        if (pos_ + 4 > t_.size())
            return fail("incomplete \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[pos_ + k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return fail("invalid \\u escape");
        }
        pos_ += 4;
        return true;
    }

    // The four hex digits after "\u" (pos_ is past the 'u'), with the low half that must
    // follow a high surrogate.
    bool unicode_escape(StringShape& shape)
    {
        uint32_t cp = 0;
        if (!hex4(cp))
            return false;
        if (cp == 0)
            shape.nul = true;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail("lone low surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (t_.substr(pos_, 2) != "\\u")
                return fail("high surrogate without its low half");
            pos_ += 2;
            if (!hex4(lo))
                return false;
            if (lo < 0xDC00 || lo > 0xDFFF)
                return fail("high surrogate without its low half");
        }
        return true;
    }

    // One escape; pos_ is on the backslash.
    bool escape(StringShape& shape)
    {
        shape.escaped = true;
        ++pos_;
        if (pos_ >= t_.size())
            return fail("unterminated string");
        const char e = t_[pos_++];
        if (e == 'u')
            return unicode_escape(shape);
        if (e == '/' || text::escape_for_letter(e))
            return true;
        --pos_;
        return fail("invalid escape");
    }

    bool string(StringShape& shape)
    {
        ++pos_; // opening quote
        for (;;) {
            if (pos_ >= t_.size())
                return fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20)
                return fail("control character inside a string");
            if (c == '\\') {
                if (!escape(shape))
                    return false;
                continue;
            }
            const size_t n = text::utf8_sequence(t_, pos_);
            if (n == 0)
                return fail("invalid UTF-8 inside a string");
            pos_ += n;
        }
    }

    bool number()
    {
        const auto digit = [&] { return pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9'; };
        if (pos_ < t_.size() && t_[pos_] == '-')
            ++pos_;
        if (!digit())
            return fail("unexpected character");
        if (t_[pos_] == '0')
            ++pos_;
        else
            while (digit())
                ++pos_;
        if (pos_ < t_.size() && t_[pos_] == '.') {
            ++pos_;
            if (!digit())
                return fail("digit expected after '.'");
            while (digit())
                ++pos_;
        }
        if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-'))
                ++pos_;
            if (!digit())
                return fail("digit expected in exponent");
            while (digit())
                ++pos_;
        }
        return true;
    }

    std::string_view t_;
    int max_depth_;
    size_t pos_ = 0;
    std::string error_;
};

// json-glib's tree turned into JsonValue, with a cursor over the (checked) source beside it
// for what the tree does not keep: the literal of a number, a string with "\u0000". Each node
// is released once it is turned, so the two trees are not both whole at once.
class Builder {
  public:
    explicit Builder(std::string_view t) : t_(t) {}

    bool document(JsonNode* root, JsonValue& out, std::string& error)
    {
        const bool ok = value(root, out);
        if (!ok)
            error = fault_at(t_, pos_, "json-glib read this document otherwise than its source");
        return ok;
    }

  private:
    void skip_ws()
    {
        while (pos_ < t_.size() && is_ws(t_[pos_]))
            ++pos_;
    }
    bool at(char c)
    {
        skip_ws();
        return pos_ < t_.size() && t_[pos_] == c;
    }
    bool eat(char c)
    {
        if (!at(c))
            return false;
        ++pos_;
        return true;
    }

    // The string token at pos_, quotes included; pos_ moves past it.
    std::string_view string_token()
    {
        const size_t start = pos_++;
        while (pos_ < t_.size() && t_[pos_] != '"')
            pos_ += t_[pos_] == '\\' ? 2 : 1;
        ++pos_;
        return t_.substr(start, std::min(pos_, t_.size()) - start);
    }

    // A string token with "\u0000" escapes: json-glib decodes the pieces between them.
    static bool decode_with_nul(std::string_view token, std::string& out)
    {
        out.clear();
        const std::string_view body = token.substr(1, token.size() - 2);
        size_t piece = 0;
        for (size_t i = 0; i < body.size();) {
            if (body[i] != '\\') {
                ++i;
                continue;
            }
            if (body.substr(i, 6) != "\\u0000") {
                i += 2;
                continue;
            }
            std::string decoded;
            if (!decode_with_json_glib("\"" + std::string(body.substr(piece, i - piece)) + "\"",
                                       decoded))
                return false;
            out += decoded;
            out += '\0';
            i += 6;
            piece = i;
        }
        std::string decoded;
        if (!decode_with_json_glib("\"" + std::string(body.substr(piece)) + "\"", decoded))
            return false;
        out += decoded;
        return true;
    }

    bool scalar(JsonNode* node, JsonValue& out)
    {
        skip_ws();
        if (pos_ >= t_.size())
            return false;
        const GType type = json_node_get_value_type(node);
        if (type == G_TYPE_STRING) {
            if (t_[pos_] != '"')
                return false;
            const std::string_view token = string_token();
            out.type = JsonValue::Type::String;
            if (token.find("\\u0000") != std::string_view::npos)
                return decode_with_nul(token, out.text);
            out.text = json_node_get_string(node);
            return true;
        }
        if (type == G_TYPE_BOOLEAN) {
            out.type = JsonValue::Type::Bool;
            out.boolean = json_node_get_boolean(node) != FALSE;
            const std::string_view word = out.boolean ? "true" : "false";
            if (t_.substr(pos_, word.size()) != word)
                return false;
            pos_ += word.size();
            return true;
        }
        if (type != G_TYPE_INT64 && type != G_TYPE_DOUBLE)
            return false;
        const size_t start = pos_;
        while (pos_ < t_.size() &&
               std::string_view("+-.0123456789eE").find(t_[pos_]) != std::string_view::npos)
            ++pos_;
        if (pos_ == start)
            return false;
        out.type = JsonValue::Type::Number;
        out.text = std::string(t_.substr(start, pos_ - start));
        return true;
    }

    bool object(JsonObject* object, JsonValue& out)
    {
        out.type = JsonValue::Type::Object;
        if (!eat('{'))
            return false;
        GList* names = json_object_get_members(object);
        const guint size = json_object_get_size(object);
        out.keys.reserve(size);
        out.items.reserve(size);
        bool ok = true;
        for (GList* n = names; n && ok; n = n->next) {
            const char* name = static_cast<const char*>(n->data);
            ok = (n == names || eat(',')) && at('"');
            if (!ok)
                break;
            string_token();
            ok = eat(':');
            JsonNode* member = json_object_get_member(object, name);
            JsonValue v;
            ok = ok && member && value(member, v);
            out.keys.emplace_back(name);
            out.items.push_back(std::move(v));
            if (member)
                json_node_init_null(member);
        }
        g_list_free(names);
        return ok && eat('}');
    }

    bool array(JsonArray* array, JsonValue& out)
    {
        out.type = JsonValue::Type::Array;
        if (!eat('['))
            return false;
        const guint length = json_array_get_length(array);
        out.items.reserve(length);
        for (guint i = 0; i < length; ++i) {
            if (i > 0 && !eat(','))
                return false;
            JsonNode* element = json_array_get_element(array, i);
            out.items.emplace_back();
            if (!value(element, out.items.back()))
                return false;
            json_node_init_null(element);
        }
        return eat(']');
    }

    bool value(JsonNode* node, JsonValue& out)
    {
        switch (JSON_NODE_TYPE(node)) {
        case JSON_NODE_OBJECT:
            return object(json_node_get_object(node), out);
        case JSON_NODE_ARRAY:
            return array(json_node_get_array(node), out);
        case JSON_NODE_VALUE:
            return scalar(node, out);
        case JSON_NODE_NULL:
            out.type = JsonValue::Type::Null;
            skip_ws();
            if (t_.substr(pos_, 4) != "null")
                return false;
            pos_ += 4;
            return true;
        }
        return false;
    }

    std::string_view t_;
    size_t pos_ = 0;
};

} // namespace

bool parse_json(std::string_view text, JsonValue& out, std::string& error, const JsonLimits& limits)
{
    out = JsonValue{};
    error.clear();
    if (text.size() > limits.max_bytes) {
        error = fault_at(text, limits.max_bytes,
                         "document longer than " + std::to_string(limits.max_bytes) + " bytes");
        return false;
    }
    SourceCheck check(text, limits);
    if (!check.document(error))
        return false;
    vt::ObjectPtr<JsonParser> parser(json_parser_new());
    GError* raw = nullptr;
    if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                    &raw)) {
        vt::ErrorPtr e(raw);
        error = fault_at(text, 0, std::string("json-glib: ") + (e ? e->message : "failed"));
        return false;
    }
    JsonNode* root = json_parser_get_root(parser.get());
    Builder builder(text);
    if (!root || !builder.document(root, out, error)) {
        if (error.empty())
            error = fault_at(text, 0, "json-glib gave no document");
        out = JsonValue{};
        return false;
    }
    return true;
}

} // namespace vt::tools
