// Line tokenizer, quoting and numbers shared by the definitions reader and the state file.
//
// A line is split into tokens at unquoted blanks. Inside double quotes a token may hold any byte
// but NUL; escapes are \\ \" \n \r \t and \xHH. An unquoted '#' that starts a token begins a
// comment. Unquoted '[' and ']' are tokens of their own. quote() writes the form read back here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtd {

struct Token {
    std::string text;              // unescaped content
    bool quoted = false;           // some part of it was in quotes
    size_t eq = std::string::npos; // offset in text of the first '=' outside quotes
    bool punct = false;            // an unquoted '[' or ']'

    bool is(std::string_view s) const { return !quoted && text == s; }
    std::string key() const { return text.substr(0, eq); }
    std::string value() const
    {
        return eq == std::string::npos ? std::string() : text.substr(eq + 1);
    }
};

// Splits one line (without its newline). On a syntax error returns false with a message.
bool tokenize(std::string_view line, std::vector<Token>* out, std::string* error);

// The quoted form of any byte string that holds no NUL.
std::string quote(std::string_view s);

// A decimal number from min to max, the whole of s (a count, a maximum, an instance number).
bool parse_int(const std::string& s, long min, long max, long* out);

} // namespace vtd
