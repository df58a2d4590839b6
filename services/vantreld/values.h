// Parameter values through the library's own custom scalar types and byte encoding: a value is
// the text form of a custom scalar of the parameter's type, kept as that type prints it.
#pragma once

#include <cstddef>
#include <string>

namespace vtd {

// True for one of the custom type names ("string", "int", "ip", ...).
bool type_known(const std::string& type);

// Parses text as the type does; on success out receives the type's text form of the value.
// Texts holding NUL are refused.
bool normalize_value(const std::string& type, const std::string& text, std::string* out);

// The encoded element of a custom scalar of the type holding text (already in text form);
// false when the element would not fit the format.
bool encode_value(const std::string& type, const std::string& text, std::string* out);

// Decodes exactly len bytes as one element; succeeds only for a custom scalar, giving its type
// name and text form. Elements whose inner lengths reach past len are refused before decoding.
bool decode_scalar(const unsigned char* bytes, size_t len, std::string* type, std::string* text);

} // namespace vtd
