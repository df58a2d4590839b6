// Reading JSON from outside: json-glib parses the document and decodes its strings; a check of
// the source before it and notes taken on the way cover what json-glib 1.6 (Debian 12) does not.
//
// What json-glib 1.6 lets through or loses, and what is done about it:
// - It takes more than JSON: single-quoted strings, comments, hexadecimal and leading-zero
//   numbers ("0x10", "01", "1.", ".5"), unknown escapes ("\x" reads as "x"), raw control
//   characters and line breaks inside strings. It has no bound on nesting (it recurses on the C
//   stack) and its error places point at the token before the fault or at the fault, depending
//   on the rule broken. SourceCheck therefore walks the source first: RFC 8259 exactly, the size
//   and depth bounds, and the place of any fault in lines and bytes.
// - It keeps the last of two members of one name. SourceCheck refuses a repeated name with the
//   places of both.
// - Its numbers are 64-bit integers or doubles (an integer past 2^63 comes back as -1, 1e400 as
//   infinity); its strings end at the first NUL, so "\u0000" is lost. SourceCheck notes such
//   numbers and strings; Builder, which turns json-glib's values into JsonValue as they are
//   parsed, keeps a noted number's literal as written and has json-glib decode a noted string
//   piece by piece around each NUL.
// The document json-glib sees has passed the check, so a failure of json-glib, or values that do
// not follow the notes, is reported as what it is.
#include "json.h"

#include "json_text.h"
#include "support/support.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <charconv>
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

// What the check notes for turning json-glib's values into JsonValue: the strings and numbers
// of the document (member names not counted), in the order of the source, and of those the
// strings that hold "\u0000" and the numbers json-glib does not hold as written (fractions,
// exponents, "-0", integers beyond 64 bits). A plain integer is not noted: it is written back
// from json-glib's value.
struct SourceNotes {
    struct Span {
        size_t ordinal; // among the strings, or the numbers
        size_t begin, length;
    };
    size_t strings = 0, numbers = 0;
    std::vector<Span> nul_strings, literals;
    // Arrays and objects in the order of their opening brackets; of those, the array whose
    // elements are streamed (kNone: none is).
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t containers = 0;
    size_t streamed = kNone;
};

// The walk over the source before json-glib sees it: grammar, bounds, unique member names.
// Nothing is built; the first fault stops it.
class SourceCheck {
  public:
    // member: with streamed, the array streamed is the document or its member of that name.
    SourceCheck(std::string_view t, const JsonLimits& limits, SourceNotes& notes, bool streamed,
                std::string_view member)
        : t_(t), max_depth_(std::clamp(limits.max_depth, 0, kJsonDepthCeiling)), notes_(notes),
          streamed_(streamed), member_(member)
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
        switch (t_[pos_]) {
        case '{':
            ++notes_.containers;
            return object(depth);
        case '[':
            if (streamed_ && depth == 0)
                notes_.streamed = notes_.containers;
            ++notes_.containers;
            return array(depth);
        case '"':
            return string_value();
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

    bool string_value()
    {
        const size_t start = pos_;
        StringShape shape;
        if (!string(shape))
            return false;
        if (shape.nul)
            notes_.nul_strings.push_back({notes_.strings, start, pos_ - start});
        ++notes_.strings;
        return true;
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

    // A member name, checked against the others of its object; name is its text.
    bool member_name(MemberNames& names, std::string_view& name)
    {
        const size_t start = pos_;
        StringShape shape;
        if (!string(shape))
            return false;
        const std::string_view token = t_.substr(start, pos_ - start);
        if (shape.nul)
            return fail_at(start, "NUL character (\\u0000) in a member name");
        name = token.substr(1, token.size() - 2);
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
            std::string_view name;
            if (!member_name(names, name))
                return false;
            skip_ws();
            if (!eat(':'))
                return fail("expected ':' after the member name");
            skip_ws();
            if (streamed_ && depth == 0 && name == member_ && pos_ < t_.size() && t_[pos_] == '[')
                notes_.streamed = notes_.containers;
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
        const size_t start = pos_;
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
        const std::string_view literal = t_.substr(start, pos_ - start);
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
        if (ec != std::errc() || end != literal.data() + literal.size() || literal == "-0")
            notes_.literals.push_back({notes_.numbers, start, literal.size()});
        ++notes_.numbers;
        return true;
    }

    std::string_view t_;
    int max_depth_;
    SourceNotes& notes_;
    bool streamed_;
    std::string_view member_;
    size_t pos_ = 0;
    std::string error_;
};

// A string with "\u0000" escapes: json-glib decodes the pieces between them.
bool decode_with_nul(std::string_view token, std::string& out)
{
    out.clear();
    const std::string_view body = token.substr(1, token.size() - 2);
    size_t piece = 0;
    const auto decode_piece = [&](size_t end) {
        std::string decoded;
        if (!decode_with_json_glib("\"" + std::string(body.substr(piece, end - piece)) + "\"",
                                   decoded))
            return false;
        out += decoded;
        return true;
    };
    for (size_t i = 0; i < body.size();) {
        if (body[i] != '\\') {
            ++i;
            continue;
        }
        if (body.substr(i, 6) != "\\u0000") {
            i += 2; // a whole escape: "\\u0000" is a backslash, then text
            continue;
        }
        if (!decode_piece(i))
            return false;
        out += '\0';
        i += 6;
        piece = i;
    }
    return decode_piece(body.size());
}

// json-glib's values turned into JsonValue as the parser completes them, bottom up: its
// array-element and object-member signals come once per child, after the child is whole. Each
// node is released as soon as it is turned, so json-glib's tree is never whole beside ours. The
// scalars complete in the order of the source, which is how the check's notes (literals of
// numbers, strings with NUL) find theirs; the containers start in that order too (array-start,
// object-start), which is how the streamed array is known while it is being parsed. Each of its
// elements goes to the caller once whole and is then removed from json-glib's array as well, so
// neither tree ever holds more than one of them.
class Builder {
  public:
    Builder(std::string_view t, const SourceNotes& notes, const JsonElementFn* element)
        : t_(t), notes_(notes), element_(element)
    {
    }

    void connect(JsonParser* parser)
    {
        g_signal_connect(parser, "array-start", G_CALLBACK(on_start), this);
        g_signal_connect(parser, "object-start", G_CALLBACK(on_start), this);
        g_signal_connect(parser, "array-end", G_CALLBACK(on_end), this);
        g_signal_connect(parser, "object-end", G_CALLBACK(on_end), this);
        g_signal_connect(parser, "array-element", G_CALLBACK(on_array_element), this);
        g_signal_connect(parser, "object-member", G_CALLBACK(on_object_member), this);
    }

    // The root, once json-glib is done; false when json-glib's values did not follow the
    // source as the check read it.
    bool finish(JsonNode* root, JsonValue& out)
    {
        if (!root)
            return false;
        take(root, out);
        return !failed_ && open_.empty() && starting_.empty() && strings_ == notes_.strings &&
               numbers_ == notes_.numbers && containers_ == notes_.containers &&
               next_literal_ == notes_.literals.size() && next_nul_ == notes_.nul_strings.size();
    }

  private:
    // A container begins: its ordinal in the source, kept until it ends.
    static void on_start(JsonParser*, gpointer self)
    {
        auto* b = static_cast<Builder*>(self);
        b->starting_.push_back(b->containers_++);
    }

    static void on_end(JsonParser*, gpointer, gpointer self)
    {
        auto* b = static_cast<Builder*>(self);
        if (b->starting_.empty())
            b->failed_ = true;
        else
            b->starting_.pop_back();
    }

    static void on_array_element(JsonParser*, JsonArray* array, gint index, gpointer self)
    {
        auto* b = static_cast<Builder*>(self);
        // The innermost container still open is this array: its element has ended.
        if (b->element_ && !b->starting_.empty() && b->starting_.back() == b->notes_.streamed) {
            // The elements before were removed: this one is the last, and the only one.
            const guint length = json_array_get_length(array);
            JsonNode* node = length > 0 ? json_array_get_element(array, length - 1) : nullptr;
            if (!node) {
                b->failed_ = true;
                return;
            }
            JsonValue element;
            b->take(node, element);
            json_array_remove_element(array, length - 1);
            (*b->element_)(element);
            return;
        }
        JsonNode* node = json_array_get_element(array, static_cast<guint>(index));
        if (!node) {
            b->failed_ = true;
            return;
        }
        JsonValue& parent = b->open(array, JsonValue::Type::Array);
        parent.items.emplace_back();
        b->take(node, parent.items.back());
    }

    static void on_object_member(JsonParser*, JsonObject* object, const gchar* name, gpointer self)
    {
        auto* b = static_cast<Builder*>(self);
        JsonNode* node = json_object_get_member(object, name);
        if (!node) {
            b->failed_ = true;
            return;
        }
        JsonValue& parent = b->open(object, JsonValue::Type::Object);
        parent.keys.emplace_back(name);
        parent.items.emplace_back();
        b->take(node, parent.items.back());
    }

    // The value being filled for a container json-glib is still parsing.
    JsonValue& open(const void* container, JsonValue::Type type)
    {
        const auto [it, fresh] = open_.try_emplace(container);
        if (fresh)
            it->second.type = type;
        return it->second;
    }

    // A complete container: what its children made (nothing for an empty one).
    void close(const void* container, JsonValue::Type type, JsonValue& out)
    {
        const auto it = open_.find(container);
        if (it == open_.end()) {
            out.type = type;
            return;
        }
        out = std::move(it->second);
        open_.erase(it);
    }

    // Turns a complete node into out and releases what the node holds.
    void take(JsonNode* node, JsonValue& out)
    {
        switch (JSON_NODE_TYPE(node)) {
        case JSON_NODE_OBJECT:
            close(json_node_get_object(node), JsonValue::Type::Object, out);
            break;
        case JSON_NODE_ARRAY:
            close(json_node_get_array(node), JsonValue::Type::Array, out);
            break;
        case JSON_NODE_NULL:
            out.type = JsonValue::Type::Null;
            break;
        case JSON_NODE_VALUE:
            scalar(node, out);
            break;
        }
        json_node_init_null(node);
    }

    void scalar(JsonNode* node, JsonValue& out)
    {
        const GType type = json_node_get_value_type(node);
        if (type == G_TYPE_STRING) {
            out.type = JsonValue::Type::String;
            const size_t ordinal = strings_++;
            if (next_nul_ < notes_.nul_strings.size() &&
                notes_.nul_strings[next_nul_].ordinal == ordinal) {
                const SourceNotes::Span& span = notes_.nul_strings[next_nul_++];
                failed_ |= !decode_with_nul(t_.substr(span.begin, span.length), out.text);
                return;
            }
            out.text = json_node_get_string(node);
            return;
        }
        if (type == G_TYPE_BOOLEAN) {
            out.type = JsonValue::Type::Bool;
            out.boolean = json_node_get_boolean(node) != FALSE;
            return;
        }
        out.type = JsonValue::Type::Number;
        const size_t ordinal = numbers_++;
        if (next_literal_ < notes_.literals.size() &&
            notes_.literals[next_literal_].ordinal == ordinal) {
            const SourceNotes::Span& span = notes_.literals[next_literal_++];
            out.text = std::string(t_.substr(span.begin, span.length));
            return;
        }
        // A plain integer that json-glib holds exactly.
        if (type != G_TYPE_INT64) {
            failed_ = true;
            return;
        }
        out.text = std::to_string(json_node_get_int(node));
    }

    std::string_view t_;
    const SourceNotes& notes_;
    const JsonElementFn* element_;
    std::unordered_map<const void*, JsonValue> open_;
    std::vector<size_t> starting_; // the ordinals of the containers open, innermost last
    size_t containers_ = 0;
    size_t strings_ = 0, numbers_ = 0;
    size_t next_literal_ = 0, next_nul_ = 0;
    bool failed_ = false;
};

// The document, with the elements of the streamed array to element when it is given.
bool parse_document(std::string_view text, std::string_view member, const JsonElementFn* element,
                    JsonValue& out, std::string& error, const JsonLimits& limits)
{
    out = JsonValue{};
    error.clear();
    if (text.size() > limits.max_bytes) {
        error = fault_at(text, limits.max_bytes,
                         "document longer than " + std::to_string(limits.max_bytes) + " bytes");
        return false;
    }
    SourceNotes notes;
    SourceCheck check(text, limits, notes, element != nullptr, member);
    if (!check.document(error))
        return false;
    vt::ObjectPtr<JsonParser> parser(json_parser_new());
    Builder builder(text, notes, element);
    builder.connect(parser.get());
    GError* raw = nullptr;
    if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                    &raw)) {
        vt::ErrorPtr e(raw);
        error = fault_at(text, 0, std::string("json-glib: ") + (e ? e->message : "failed"));
        return false;
    }
    if (!builder.finish(json_parser_get_root(parser.get()), out)) {
        error = fault_at(text, 0, "json-glib read this document otherwise than its source");
        out = JsonValue{};
        return false;
    }
    return true;
}

} // namespace

bool parse_json(std::string_view text, JsonValue& out, std::string& error, const JsonLimits& limits)
{
    return parse_document(text, {}, nullptr, out, error, limits);
}

bool parse_json_streaming(std::string_view text, std::string_view member,
                          const JsonElementFn& element, JsonValue& out, std::string& error,
                          const JsonLimits& limits)
{
    return parse_document(text, member, &element, out, error, limits);
}

} // namespace vt::tools
