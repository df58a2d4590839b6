// Parameter values through the library's own custom scalar types and byte encoding: a value is
// the text form of a custom scalar of the parameter's type, kept as that type prints it, and it
// obeys the constraint that the parameter's "type" option declares.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vtd {

// What a parameter's "type" option allows beyond its custom type. Every path that stores a value
// (a set, a definitions or group file, the state file, a new instance) checks it, so a value the
// definitions refuse is never held.
struct Constraint {
    enum class Kind { None, Int, Enum, Length };
    Kind kind = Kind::None;
    std::string text;               // the option as written, for messages
    std::string bounds;             // Int: "min=..,max=.." or "range=..." for the library's check
    std::vector<std::string> words; // Enum: the values allowed, exactly as written
    long min_len = 0;               // Length: bytes of the value's text
    long max_len = -1;              // -1: no upper limit
};

// True for one of the custom type names ("string", "int", "ip", ...).
bool type_known(const std::string& type);

// Parses text as the type does; on success out receives the type's text form of the value.
// Texts holding NUL are refused, and an "int" takes only a whole number that fits 32 bits: an
// optional sign and digits, nothing before or after them.
bool normalize_value(const std::string& type, const std::string& text, std::string* out);

// Reads the constraint that a parameter's "type" option declares for a parameter of the custom
// type: "int" or "int:" with "min=N", "max=N" (separated by a comma) or "range=" intervals,
// "enum:" with words separated by commas, "string:" with "min=N" and "max=N" byte lengths.
// Other texts ("hostname") describe the parameter for its clients and declare nothing. False
// with the reason when the text is one of those kinds but malformed or does not fit the type.
bool parse_constraint(const std::string& type, const std::string& option, Constraint* out,
                      std::string* why);

// Whether a value in its type's text form obeys the constraint; false with the reason
// ("outside int:range=0,90", ...) when not.
bool obeys(const Constraint& c, const std::string& value, std::string* why);

// The encoded element of a custom scalar of the type holding text (already in text form);
// false when the element would not fit the format.
bool encode_value(const std::string& type, const std::string& text, std::string* out);

// Decodes exactly len bytes as one element; succeeds only for a custom scalar, giving its type
// name and text form, and in *raw (when given) the text as the element carries it, before its
// type read it: an "int" element's "12x" decodes to 12, and a set must still refuse it.
// Elements whose inner lengths reach past len are refused before decoding.
bool decode_scalar(const unsigned char* bytes, size_t len, std::string* type, std::string* text,
                   std::string* raw = nullptr);

} // namespace vtd
