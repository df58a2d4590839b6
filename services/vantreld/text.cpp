#include "text.h"

#include <cstdio>

namespace vtd {

namespace {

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
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

bool tokenize(std::string_view line, std::vector<Token>* out, std::string* error)
{
    out->clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        if (blank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#')
            break;
        if (line[i] == '\0') {
            *error = "NUL byte in line";
            return false;
        }
        if (line[i] == '[' || line[i] == ']') {
            Token t;
            t.text = line[i];
            t.punct = true;
            out->push_back(std::move(t));
            ++i;
            continue;
        }
        Token t;
        while (i < n && !blank(line[i]) && line[i] != '[' && line[i] != ']') {
            char c = line[i];
            if (c == '\0') {
                *error = "NUL byte in line";
                return false;
            }
            if (c != '"') {
                if (c == '=' && t.eq == std::string::npos)
                    t.eq = t.text.size();
                t.text += c;
                ++i;
                continue;
            }
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\0') {
                    *error = "NUL byte in line";
                    return false;
                }
                if (c != '\\') {
                    t.text += c;
                    continue;
                }
                if (i >= n) {
                    *error = "backslash at end of line";
                    return false;
                }
                char e = line[i++];
                switch (e) {
                case '\\':
                    t.text += '\\';
                    break;
                case '"':
                    t.text += '"';
                    break;
                case 'n':
                    t.text += '\n';
                    break;
                case 'r':
                    t.text += '\r';
                    break;
                case 't':
                    t.text += '\t';
                    break;
                case 'x': {
                    int hi = i < n ? hex_digit(line[i]) : -1;
                    int lo = i + 1 < n ? hex_digit(line[i + 1]) : -1;
                    if (hi < 0 || lo < 0) {
                        *error = "\\x needs two hexadecimal digits";
                        return false;
                    }
                    if (hi == 0 && lo == 0) {
                        *error = "\\x00 is not allowed";
                        return false;
                    }
                    t.text += static_cast<char>(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default:
                    *error = std::string("unknown escape \\") + e;
                    return false;
                }
            }
            if (!closed) {
                *error = "unterminated quoted string";
                return false;
            }
        }
        out->push_back(std::move(t));
    }
    return true;
}

std::string quote(std::string_view s)
{
    std::string q = "\"";
    q.reserve(s.size() + 2);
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

} // namespace vtd
