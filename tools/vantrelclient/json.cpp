// JSON writer and reader of vantrelclient (see json.h).
#include "json.h"

#include <cstdio>

namespace vtc {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp_out = nullptr)
{
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // defeat the range tests below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    // The lead byte gives the length, and its mask keeps the payload bits: E2 82 AC starts with 2,
    // then becomes 0x82, then 0x20AC. 0xC0 and 0xC1 are left out because they could only begin
    // overlong forms of ASCII.
    if (c < 0x80) {
        n = 1;
        cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Tested before the loop so that b(i + k) cannot read past the end; a sequence cut off by the
    // end of the text is invalid as a whole.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The byte tests above do not rule these out: E0 80 80 gets this far with cp 0, and ED A0 80
    // decodes to the surrogate 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (cp_out)
        *cp_out = cp;
    return n;
}

// The characters JSON writes as a backslash and a letter; the reader takes "\/" as well.
struct ShortEscape {
    char raw;
    char letter;
};
// One table serves both directions, so a row added here changes what the writer produces and what
// the reader accepts.
constexpr ShortEscape kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'},
};

const ShortEscape* escape_for_raw(unsigned char c)
{
    for (const auto& e : kShortEscapes)
        if (static_cast<unsigned char>(e.raw) == c)
            return &e;
    return nullptr;
}

const ShortEscape* escape_for_letter(char letter)
{
    for (const auto& e : kShortEscapes)
        if (e.letter == letter)
            return &e;
    return nullptr;
}

// Writes the shortest form of cp, which must not exceed 0x10FFFF. U+00E9 becomes 0xC0 | 3 and 0x80
// | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool is_valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Undoes latin1_string once the reader has decoded the text: C3 A9 becomes the single byte E9,
// while U+20AC makes it return false. On failure out still holds the characters converted up to
// that point.
bool utf8_to_latin1(std::string_view utf8, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(utf8, i, &cp);
        if (n == 0 || cp > 0xFF)
            return false;
        out += static_cast<char>(cp);
        i += n;
    }
    return true;
}

// ---- writer ----

void JsonWriter::newline_indent()
{
    if (!pretty_)
        return;
    out_ += '\n';
    // Two spaces per open level, counted at the moment of the call, so its order relative to a
    // push or pop on stack_ decides the indentation.
    out_.append(stack_.size() * 2, ' ');
}

// Puts the comma and line break in front of an element instead of after one, so no trailing comma
// can arise. A value that follows a key skips both, because key() has already written them for the
// pair.
void JsonWriter::before_value()
{
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty())
        return;
    if (!stack_.back().empty)
        out_ += ',';
    stack_.back().empty = false;
    newline_indent();
}

void JsonWriter::begin_object()
{
    before_value();
    out_ += '{';
    stack_.push_back({true, true});
}

void JsonWriter::begin_array()
{
    before_value();
    out_ += '[';
    stack_.push_back({false, true});
}

// Needs an open level, since back() on an empty stack_ is undefined. The level is popped before
// newline_indent() so that the bracket lines up with the line that opened it; an empty container
// stays on one line as {} or [].
void JsonWriter::close(char bracket)
{
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty)
        newline_indent();
    out_ += bracket;
    after_value();
}

void JsonWriter::end_object()
{
    close('}');
}

void JsonWriter::end_array()
{
    close(']');
}

void JsonWriter::after_value()
{
    if (stack_.empty())
        out_ += '\n';
}

// Exactly one value must follow: after_key_ stays set until the next before_value() clears it, and
// that call then writes no comma.
void JsonWriter::key(std::string_view k)
{
    before_value();
    quoted(k, false);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::string(std::string_view s)
{
    before_value();
    quoted(s, false);
    after_value();
}

void JsonWriter::latin1_string(std::string_view s)
{
    before_value();
    quoted(s, true);
    after_value();
}

void JsonWriter::number(long long v)
{
    before_value();
    out_ += std::to_string(v);
    after_value();
}

void JsonWriter::boolean(bool v)
{
    before_value();
    out_ += v ? "true" : "false";
    after_value();
}

void JsonWriter::null()
{
    before_value();
    out_ += "null";
    after_value();
}

void JsonWriter::quoted(std::string_view s, bool latin1)
{
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // In Latin-1 mode bytes from 0x80 up take the branch below even where they form valid
        // UTF-8: C3 A9 comes out as U+00C3 and U+00A9, not as U+00E9. That keeps one character per
        // byte, which utf8_to_latin1 needs to restore the bytes.
        size_t n = latin1 ? (c < 0x80 ? 1 : 0) : utf8_sequence(s, i);
        if (n == 0) {
            // Not UTF-8: the byte stands for the character of the same number.
            append_utf8(out_, c);
            ++i;
            continue;
        }
        // Longer sequences are copied whole, which leaves only ASCII for the escape tests below.
        if (n > 1) {
            out_.append(s.substr(i, n));
            i += n;
            continue;
        }
        if (const ShortEscape* e = escape_for_raw(c)) {
            out_ += '\\';
            out_ += e->letter;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out_ += buf;
        } else {
            out_ += static_cast<char>(c);
        }
        ++i;
    }
    out_ += '"';
}

// ---- reader ----

const JsonValue* JsonValue::find(std::string_view k) const
{
    // With repeated member names the first one wins, as both vectors keep file order. For a value
    // that is not an object keys is empty, so the result is nullptr.
    for (size_t i = 0; i < keys.size() && i < items.size(); ++i)
        if (keys[i] == k)
            return &items[i];
    return nullptr;
}

namespace {

// Recursive descent over one text. The parsing methods start at pos_ and leave it just past what
// they took; on an error they record a message through fail() and return false, which their
// callers pass straight up. t_ is a view, so the text must outlive the parser.
class Parser {
  public:
    explicit Parser(std::string_view t) : t_(t) {}

    bool document(JsonValue& out, std::string& error)
    {
        skip_ws();
        bool ok = value(out, 0);
        if (ok) {
            skip_ws();
            // Without this test, stray text after a complete value, as in "{} x", would be
            // accepted silently.
            if (pos_ != t_.size())
                ok = fail("unexpected text after the document");
        }
        if (!ok)
            error = error_;
        return ok;
    }

  private:
    // Bounds the recursion through value(), object() and array(), and with it the stack use. The
    // outermost value has depth 0, so at most 64 containers may surround a value.
    static constexpr int kMaxDepth = 64;

    bool fail(const char* what)
    {
        if (!error_.empty())
            return false;
        size_t line = 1, col = 1;
        for (size_t i = 0; i < pos_ && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        error_ = "line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + what;
        return false;
    }

    void skip_ws()
    {
        while (pos_ < t_.size() &&
               (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word)
    {
        // This is a prefix match: in "truex" the word is taken, and the leftover x is then
        // rejected by separator() or document().
        if (t_.substr(pos_, word.size()) != word)
            return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    bool value(JsonValue& out, int depth)
    {
        if (depth > kMaxDepth)
            return fail("nested too deeply");
        if (pos_ >= t_.size())
            return fail("unexpected end of file");
        switch (t_[pos_]) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            out.type = JsonValue::Type::String;
            return string(out.text);
        case 't':
            out.type = JsonValue::Type::Bool;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.type = JsonValue::Type::Bool;
            out.boolean = false;
            return literal("false");
        case 'n':
            out.type = JsonValue::Type::Null;
            return literal("null");
        default:
            // Any other character is tried as a number, and a missing digit there yields
            // "unexpected character".
            return number(out);
        }
    }

    // Takes c when it is the next character.
    bool eat(char c)
    {
        if (pos_ >= t_.size() || t_[pos_] != c)
            return false;
        ++pos_;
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

    bool object(JsonValue& out, int depth)
    {
        out.type = JsonValue::Type::Object;
        ++pos_;
        skip_ws();
        if (eat('}'))
            return true;
        // Another round happens only after a comma and then demands a member name, so {"a":1,}
        // fails at the closing brace.
        for (bool more = true; more;) {
            skip_ws();
            if (pos_ >= t_.size() || t_[pos_] != '"')
                return fail("expected a member name in double quotes");
            std::string k;
            if (!string(k))
                return false;
            skip_ws();
            if (!eat(':'))
                return fail("expected ':' after the member name");
            skip_ws();
            JsonValue v;
            if (!value(v, depth + 1))
                return false;
            // Both are pushed together, once the value has parsed, so keys[i] names items[i].
            // Repeated names are kept.
            out.keys.push_back(std::move(k));
            out.items.push_back(std::move(v));
            if (!separator('}', "expected ',' or '}'", more))
                return false;
        }
        return true;
    }

    bool array(JsonValue& out, int depth)
    {
        out.type = JsonValue::Type::Array;
        ++pos_;
        skip_ws();
        if (eat(']'))
            return true;
        // In [1,] the round after the comma hands the bracket to value(), which fails, so a
        // trailing comma is refused here too.
        for (bool more = true; more;) {
            skip_ws();
            JsonValue v;
            if (!value(v, depth + 1))
                return false;
            out.items.push_back(std::move(v));
            if (!separator(']', "expected ',' or ']'", more))
                return false;
        }
        return true;
    }

    bool hex4(uint32_t& v)
    {
        // pos_ moves only after all four digits are accepted, so an error is reported at the first
        // of them.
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
    // follow a high surrogate; appends the character as UTF-8.
    bool unicode_escape(std::string& out)
    {
        uint32_t cp = 0;
        if (!hex4(cp))
            return false;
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
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // One escape; pos_ is on the backslash.
    bool escape(std::string& out)
    {
        ++pos_;
        if (pos_ >= t_.size())
            return fail("unterminated string");
        const char e = t_[pos_++];
        if (e == 'u')
            return unicode_escape(out);
        if (e == '/') {
            out += '/';
            return true;
        }
        if (const ShortEscape* row = escape_for_letter(e)) {
            out += row->raw;
            return true;
        }
        // Steps back so that the reported column is that of the character after the backslash.
        --pos_;
        return fail("invalid escape");
    }

    bool string(std::string& out)
    {
        ++pos_; // opening quote
        out.clear();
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
                if (!escape(out))
                    return false;
                continue;
            }
            // Checking raw text here, while unicode_escape() refuses lone surrogates, keeps the
            // decoded string valid UTF-8.
            const size_t n = utf8_sequence(t_, pos_);
            if (n == 0)
                return fail("invalid UTF-8 inside a string");
            out.append(t_.substr(pos_, n));
            pos_ += n;
        }
    }

    bool number(JsonValue& out)
    {
        const size_t start = pos_;
        const auto digit = [&] { return pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9'; };
        if (pos_ < t_.size() && t_[pos_] == '-')
            ++pos_;
        if (!digit())
            return fail("unexpected character");
        // A leading zero stands alone: of 012 only the 0 is taken, and the caller then fails on
        // the 1.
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
        out.type = JsonValue::Type::Number;
        // The literal is not converted, so a large number neither overflows nor loses digits here.
        out.text = std::string(t_.substr(start, pos_ - start));
        return true;
    }

    std::string_view t_;
    size_t pos_ = 0;
    std::string error_;
};

} // namespace

bool parse_json(std::string_view text, JsonValue& out, std::string& error)
{
    // Clears what the caller's value held before, because object() and array() append to it. After
    // a failure out may hold the part parsed so far.
    out = JsonValue{};
    Parser p(text);
    return p.document(out, error);
}

} // namespace vtc
