// The line tokenizer of the definitions and the state file, its quoting, and their numbers.
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vtd {

namespace {

// Either letter case gives the same value. -1 marks a character that is no digit, so read_escape
// can test both digits by sign before combining them.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool blank(char c)
{
    // A '\r' counts as blank, so a line ending in CRLF leaves no stray byte on its last token.
    // Inside quotes it is kept, as read_quoted does not ask here.
    return c == ' ' || c == '\t' || c == '\r';
}

// The escape after a backslash inside quotes, appended to text; i is just past the backslash.
bool read_escape(std::string_view line, size_t& i, std::string& text, std::string* error)
{
    const size_t n = line.size();
    if (i >= n) {
        *error = "backslash at end of line";
        return false;
    }
    const char e = line[i++];
    switch (e) {
    case '\\':
        text += '\\';
        return true;
    case '"':
        text += '"';
        return true;
    case 'n':
        text += '\n';
        return true;
    case 'r':
        text += '\r';
        return true;
    case 't':
        text += '\t';
        return true;
    case 'x': {
        // Running out of line counts as a bad digit: both give -1, and the bound is tested before
        // each read. i moves past the digits only once both are good.
        int hi = i < n ? hex_digit(line[i]) : -1;
        int lo = i + 1 < n ? hex_digit(line[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            *error = "\\x needs two hexadecimal digits";
            return false;
        }
        // Refused like a raw NUL, so token text never holds one.
        if (hi == 0 && lo == 0) {
            *error = "\\x00 is not allowed";
            return false;
        }
        text += static_cast<char>(hi * 16 + lo);
        i += 2;
        return true;
    }
    default:
        *error = std::string("unknown escape \\") + e;
        return false;
    }
}

// A quoted part of a token up to its closing quote; i is just past the opening one.
bool read_quoted(std::string_view line, size_t& i, Token& t, std::string* error)
{
    // Set before any content is read, so that "" yields a token with empty text that still shows
    // it was quoted.
    t.quoted = true;
    while (i < line.size()) {
        const char c = line[i++];
        if (c == '"')
            return true;
        if (c == '\0') {
            *error = "NUL byte in line";
            return false;
        }
        if (c != '\\')
            t.text += c;
        else if (!read_escape(line, i, t.text, error))
            return false;
    }
    *error = "unterminated quoted string";
    return false;
}

// A token that is not punctuation: up to the next unquoted blank, '[' or ']'.
bool read_word(std::string_view line, size_t& i, Token& t, std::string* error)
{
    while (i < line.size() && !blank(line[i]) && line[i] != '[' && line[i] != ']') {
        const char c = line[i];
        if (c == '\0') {
            *error = "NUL byte in line";
            return false;
        }
        if (c == '"') {
            ++i;
            if (!read_quoted(line, i, t, error))
                return false;
            continue;
        }
        // eq is an offset into the unescaped text, not into the line, and only the first '=' sets
        // it. For name="a b" the text becomes name=a b with eq at 4, so key() gives name and
        // value() gives a b.
        if (c == '=' && t.eq == std::string::npos)
            t.eq = t.text.size();
        t.text += c;
        ++i;
    }
    return true;
}

} // namespace

bool tokenize(std::string_view line, std::vector<Token>* out, std::string* error)
{
    out->clear();
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (blank(c)) {
            ++i;
            continue;
        }
        // Tested only between tokens: read_word does not stop at '#', so a#b stays one token.
        if (c == '#')
            break;
        if (c == '\0') {
            *error = "NUL byte in line";
            return false;
        }
        Token t;
        if (c == '[' || c == ']') {
            t.text = c;
            t.punct = true;
            ++i;
        } else if (!read_word(line, i, t, error)) {
            return false;
        }
        out->push_back(std::move(t));
    }
    return true;
}

std::string quote(std::string_view s)
{
    std::string q = "\"";
    q.reserve(s.size() + 2);
    // Read as unsigned so that bytes from 0x80 up are copied as they are; as negative chars they
    // would fall under the test for control characters below.
    for (unsigned char c : s) {
        switch (c) {
        case '\\':
            q += "\\\\";
            break;
        case '"':
            q += "\\\"";
            break;
        case '\n':
            q += "\\n";
            break;
        case '\r':
            q += "\\r";
            break;
        case '\t':
            q += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                q += buf;
            } else {
                q += static_cast<char>(c);
            }
        }
    }
    q += '"';
    return q;
}

bool parse_int(const std::string& s, long min, long max, long* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace vtd
