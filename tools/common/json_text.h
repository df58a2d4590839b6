// What the JSON writer and the check of a document's source share: UTF-8 sequences and the
// escapes of one letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vt::tools::text {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
inline size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp_out = nullptr)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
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
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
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
constexpr ShortEscape kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'},
};

inline const ShortEscape* escape_for_raw(unsigned char c)
{
    for (const auto& e : kShortEscapes)
        if (static_cast<unsigned char>(e.raw) == c)
            return &e;
    return nullptr;
}

inline const ShortEscape* escape_for_letter(char letter)
{
    for (const auto& e : kShortEscapes)
        if (e.letter == letter)
            return &e;
    return nullptr;
}

} // namespace vt::tools::text
