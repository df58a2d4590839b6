// JSON for vantrelclient: a writer that always produces valid JSON whatever bytes it is handed,
// and a strict reader for the files that `export` writes and `import` reads.
//
// Parameter values are byte strings in the daemon. Valid UTF-8 is written as it is (with the
// escapes JSON requires); a byte that is not part of a valid UTF-8 sequence is written as the
// character of the same number (ISO-8859-1), so the output is valid JSON in every case.
// `latin1_string` writes every byte that way, which is what export uses for a value that is
// not UTF-8 at all, so that import can give back the exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtc {

bool is_valid_utf8(std::string_view s);
// Code points up to U+00FF as single bytes; false when the text holds a larger code point or
// is not valid UTF-8.
bool utf8_to_latin1(std::string_view utf8, std::string& out);

class JsonWriter {
  public:
    explicit JsonWriter(bool pretty = true) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: the key of the next value.
    void key(std::string_view k);
    void string(std::string_view s);
    void latin1_string(std::string_view s);
    void number(long long v);
    void boolean(bool v);
    void null();

    // Shorthand for key() then string().
    void member(std::string_view k, std::string_view v)
    {
        key(k);
        string(v);
    }

    // The document, ended by a newline once the outermost value is closed.
    const std::string& str() const { return out_; }

  private:
    struct Level {
        bool object;
        bool empty;
    };
    void before_value();
    // A document ends with a newline once its outermost value is complete.
    void after_value();
    void close(char bracket);
    void newline_indent();
    void quoted(std::string_view s, bool latin1);

    std::string out_;
    std::vector<Level> stack_;
    bool pretty_;
    bool after_key_ = false;
};

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;              // String: the decoded text; Number: the literal as written
    std::vector<JsonValue> items;  // Array: the elements; Object: the member values
    std::vector<std::string> keys; // Object: the member names, in file order, beside items

    bool is_string() const { return type == Type::String; }
    bool is_object() const { return type == Type::Object; }
    bool is_array() const { return type == Type::Array; }
    // First member with that key, or nullptr.
    const JsonValue* find(std::string_view k) const;
};

// Parses a whole document (RFC 8259, no extensions). On failure returns false and sets error
// to "line L, column C: what".
bool parse_json(std::string_view text, JsonValue& out, std::string& error);

} // namespace vtc
