// JSON for the programs around the library (vantrelclient, and the HTTP/JSON server and the MQTT
// bridge that come next): a writer that always produces valid JSON whatever bytes it is handed,
// and a strict, bounded reader for documents from outside (files, network requests).
//
// Parameter values are byte strings in the daemon. Valid UTF-8 is written as it is (with the
// escapes JSON requires); a byte that is not part of a valid UTF-8 sequence is written as the
// character of the same number (ISO-8859-1), so the output is valid JSON in every case.
// `latin1_string` writes every byte that way, which is what export uses for a value that is
// not UTF-8 at all, so that import can give back the exact bytes.
//
// The reader is json-glib's parser; json_reader.cpp says what is checked around it and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::tools {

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
    // What was written since the last take (all of it the first time), left out of str() from
    // then on: a long document can go out piece by piece as it is made.
    std::string take()
    {
        std::string piece;
        piece.swap(out_);
        return piece;
    }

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
    // The member with that key (names are unique in what parse_json accepts), or nullptr.
    const JsonValue* find(std::string_view k) const;
};

// Bounds on a document from outside. Each program passes its own where these do not fit (a
// server takes far smaller requests than a file on the device's disk).
struct JsonLimits {
    size_t max_bytes = size_t{64} << 20;
    // Containers around a value: at 64, the value inside 64 arrays or objects is refused.
    int max_depth = 64;
};
// Depths beyond this are taken as this: the check of the source recurses once per level.
inline constexpr int kJsonDepthCeiling = 1024;

// Parses a whole document: RFC 8259 without extensions, member names unique within an object
// (a repeated name is refused, never resolved by taking one of them). On failure returns false,
// leaves out empty and sets error to "line L, column C: what", the place of the fault counted
// in lines and bytes from 1.
bool parse_json(std::string_view text, JsonValue& out, std::string& error,
                const JsonLimits& limits = {});

// An element of a streamed array, whole; the reader drops it once this returns.
using JsonElementFn = std::function<void(JsonValue& element)>;

// parse_json for a document too large to hold as a tree: the elements of one array go to
// element one at a time, in order, each as soon as it is parsed, and are left out of out (the
// array stays in it, empty). The array is the document itself when that is an array, else the
// document object's member named member when that is an array; any other document is read as
// parse_json reads it. The source is checked whole before the first element is handed out, so
// a document parse_json refuses for its text never reaches element; should json-glib fail on it
// all the same, false comes after some elements went out, and the caller drops what they made.
bool parse_json_streaming(std::string_view text, std::string_view member,
                          const JsonElementFn& element, JsonValue& out, std::string& error,
                          const JsonLimits& limits = {});

} // namespace vt::tools
