// The JSON writer (json.h) and the UTF-8 helpers.
//
// Written by hand, not with json-glib's generator: that one (1.6) separates a member name from its
// value with " : ", writes an empty object as "{ }", writes U+001F raw (which is not JSON) and
// takes only NUL-terminated UTF-8, while a parameter value may be any bytes. The output of the
// programs is pinned byte for byte by their tests.
#include "json.h"

#include "json_text.h"

#include <cstdio>

namespace vt::tools {

namespace {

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
        const size_t n = text::utf8_sequence(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool utf8_to_latin1(std::string_view utf8, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t n = text::utf8_sequence(utf8, i, &cp);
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
    out_.append(stack_.size() * 2, ' ');
}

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
        size_t n = latin1 ? (c < 0x80 ? 1 : 0) : text::utf8_sequence(s, i);
        if (n == 0) {
            // Not UTF-8: the byte stands for the character of the same number.
            append_utf8(out_, c);
            ++i;
            continue;
        }
        if (n > 1) {
            out_.append(s.substr(i, n));
            i += n;
            continue;
        }
        if (const text::ShortEscape* e = text::escape_for_raw(c)) {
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

} // namespace vt::tools
