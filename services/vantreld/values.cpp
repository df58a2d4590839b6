#include "values.h"

#include "contract/int_range.h"
#include "contract/tree_bounds.h"
#include "support/support.h"

#include <vantrel/datarep.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace vtd {

namespace {

using Tree = vt::DataPtr;

// How deep a value's element may nest; a parameter's value is one scalar.
constexpr int kMaxElementDepth = 64;

// A whole number of 32 bits: an optional sign and at least one digit, nothing else. The int
// type itself reads any text as far as it looks like a number ("12x" as 12, "abc" as 0).
bool whole_number(std::string_view s, int32_t* out)
{
    const vt::contract::RangeNumber n = vt::contract::read_range_number(s, 0);
    if (!n.found || !n.plain || n.end != s.size())
        return false;
    *out = n.value;
    return true;
}

std::string_view trimmed(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    while (e > b && s[e - 1] == ' ')
        --e;
    return s.substr(b, e - b);
}

// Intervals N, LOW-HIGH and LOW- separated by blanks and commas, as the library's integer-setting
// check reads them; written plainly, in increasing order, an open one last, so that its check is
// a plain membership test.
bool valid_range(std::string_view s, std::string* why)
{
    bool first = true;
    int64_t previous_high = 0;
    size_t pos = vt::contract::skip_range_blanks(s, 0);
    while (true) {
        const vt::contract::RangeInterval iv = vt::contract::read_range_interval(s, pos);
        if (!iv.low.found || !iv.low.plain) {
            *why = "an interval must start with a whole number";
            return false;
        }
        // LOW- only where the list ends or the next interval follows.
        const size_t after_open = vt::contract::skip_range_blanks(s, iv.end);
        if (iv.dash &&
            (iv.open ? after_open != s.size() && s[after_open] != ',' : !iv.high.plain)) {
            *why = "an interval's upper bound must be a whole number";
            return false;
        }
        if (iv.dash && !iv.open && iv.low.value > iv.high.value) {
            *why = "an interval's bounds are the wrong way round";
            return false;
        }
        if (!first && iv.low.value <= previous_high) {
            *why = "the intervals must be in increasing order without overlap";
            return false;
        }
        pos = vt::contract::skip_range_separators(s, iv.end);
        if (pos == s.size())
            return true;
        if (iv.open) {
            *why = "an interval without an upper bound must be the last";
            return false;
        }
        if (pos == iv.end) {
            *why = "intervals are separated by blanks or commas";
            return false;
        }
        previous_high = iv.highest;
        first = false;
    }
}

// "min=N" and "max=N", each at most once, separated by commas; N whole numbers not below floor.
bool valid_min_max(std::string_view s, int64_t floor, int64_t* min, int64_t* max, std::string* why)
{
    // A bound that is not given leaves the caller's *min or *max as it was, so the caller's
    // starting values act as defaults.
    bool have_min = false, have_max = false;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        std::string_view item =
            trimmed(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
        bool is_min = item.substr(0, 4) == "min=", is_max = item.substr(0, 4) == "max=";
        int32_t n = 0;
        // The prefix test comes first because substr(4) throws on an item shorter than four
        // characters. An empty item, as after a trailing comma, is refused here too.
        if ((!is_min && !is_max) || !whole_number(item.substr(4), &n) || n < floor) {
            *why = "expected min=N or max=N, found '" + std::string(item) + "'";
            return false;
        }
        bool& have = is_min ? have_min : have_max;
        if (have) {
            *why = std::string(is_min ? "min" : "max") + " given twice";
            return false;
        }
        have = true;
        (is_min ? *min : *max) = n;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Compared only when both were given: with "min=3" alone, *max still holds the caller's
    // default of 0 or -1 and would look too small.
    if (have_min && have_max && *min > *max) {
        *why = "min is above max";
        return false;
    }
    return true;
}

Tree make_scalar(const std::string& type)
{
    Tree node(legacy_drep_createData());
    if (legacy_drep_initializeScalar(node.get(), SCALAR_CUSTOM, type.c_str()) != 0)
        return nullptr;
    return node;
}

} // namespace

bool type_known(const std::string& type)
{
    for (const auto& row : customScalarTypes)
        if (type == row.name)
            return true;
    return false;
}

bool normalize_value(const std::string& type, const std::string& text, std::string* out)
{
    // The library gets the text as a C string, so anything after a NUL would be dropped unnoticed.
    if (text.find('\0') != std::string::npos || !type_known(type))
        return false;
    int32_t number = 0;
    if (type == "int" && !whole_number(text, &number))
        return false;
    Tree node = make_scalar(type);
    if (!node || legacy_drep_assignStringToCustom(node.get(), text.c_str(), nullptr) != 0)
        return false;
    // The scalar's own text call reports a failure (an interface name that vanished meanwhile)
    // as a status instead of ending the process.
    int status = -1;
    char* s = scalar_strGet(&node->content.scalar, &status);
    if (status != 0 || !s) {
        std::free(s);
        return false;
    }
    // The result is the type's own rendering, which can differ from the text passed in. *out is
    // untouched on failure.
    out->assign(s);
    std::free(s);
    return true;
}

bool parse_constraint(const std::string& type, const std::string& option, Constraint* out,
                      std::string* why)
{
    *out = Constraint{};
    const size_t colon = option.find(':');
    // "int:min=1,max=10" splits into kind "int" and rest "min=1,max=10". Without a colon the whole
    // option is the kind and rest is empty.
    const std::string kind = option.substr(0, colon);
    const std::string_view rest = colon == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(option).substr(colon + 1);
    if (kind != "int" && kind != "enum" && kind != "string")
        return true; // a description for the clients
    // An enum may restrict any type, while "int" and "string" must name the parameter's own type.
    if (kind != "enum" && kind != type) {
        *why = "type=\"" + option + "\" does not fit a parameter of type " + type;
        return false;
    }
    out->text = option;
    if (kind == "enum") {
        if (rest.empty()) {
            *why = "type=\"enum:...\" needs its words, separated by commas";
            return false;
        }
        size_t start = 0;
        while (true) {
            size_t comma = rest.find(',', start);
            std::string word(trimmed(
                rest.substr(start, comma == std::string_view::npos ? comma : comma - start)));
            std::string normal;
            // A word not in normal form could never equal a normalized value in obeys, so it is
            // refused when the option is read.
            if (word.empty() || !normalize_value(type, word, &normal) || normal != word) {
                *why = "'" + word + "' in type=\"" + option + "\" is no " + type +
                       " value as its type writes it";
                return false;
            }
            out->words.push_back(std::move(word));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        out->kind = Constraint::Kind::Enum;
        return true;
    }
    if (colon == std::string::npos)
        return true; // "int" or "string": what the type takes anyway
    std::string detail;
    if (kind == "int") {
        int64_t min = 0, max = 0;
        // For int, min and max are only checked here and then dropped. The bounds are kept as
        // text, including any "range=", because obeys hands that text to the library's check.
        bool ok = rest.substr(0, 6) == "range="
                      ? valid_range(rest.substr(6), &detail)
                      : valid_min_max(rest, INT32_MIN, &min, &max, &detail);
        if (!ok) {
            *why = "malformed type=\"" + option + "\": " + detail;
            return false;
        }
        out->kind = Constraint::Kind::Int;
        out->bounds = std::string(rest);
        return true;
    }
    // Lengths cannot be negative, hence the floor of 0, which leaves -1 free to mean no upper
    // limit. "string:min=3" gives min_len 3 and max_len -1.
    int64_t min = 0, max = -1;
    if (!valid_min_max(rest, 0, &min, &max, &detail)) {
        *why = "malformed type=\"" + option + "\": " + detail;
        return false;
    }
    out->kind = Constraint::Kind::Length;
    out->min_len = static_cast<long>(min);
    out->max_len = static_cast<long>(max);
    return true;
}

// why must point to a string, as a refusal writes its reason there without a test for null.
bool obeys(const Constraint& c, const std::string& value, std::string* why)
{
    switch (c.kind) {
    case Constraint::Kind::None:
        return true;
    case Constraint::Kind::Int: {
        int32_t n = 0;
        int checked = 0;
        if (whole_number(value, &n)) {
            checked = n;
            // The library's check moves a value outside to a bound and says so; a value that
            // would be moved is refused here, never stored as the bound.
            if (legacy_drep_verifyIntSetting(c.bounds.c_str(), &checked) == 0 && checked == n)
                return true;
        }
        *why = "outside " + c.text;
        return false;
    }
    case Constraint::Kind::Enum:
        for (const auto& w : c.words)
            if (value == w)
                return true;
        *why = "not one of " + c.text;
        return false;
    case Constraint::Kind::Length:
        // Lengths are counted in bytes, so a character that takes two bytes in UTF-8 counts as
        // two. The cast keeps the comparison with the signed limits signed.
        if (static_cast<long>(value.size()) >= c.min_len &&
            (c.max_len < 0 || static_cast<long>(value.size()) <= c.max_len))
            return true;
        *why = "of a length outside " + c.text;
        return false;
    }
    return false;
}

bool encode_value(const std::string& type, const std::string& text, std::string* out)
{
    Tree node = make_scalar(type);
    if (!node || legacy_drep_assignStringToCustom(node.get(), text.c_str(), nullptr) != 0)
        return false;
    uint32_t len = 0;
    unsigned char* bytes = legacy_drep_getBytesFromData(node.get(), &len);
    if (!bytes)
        return false;
    if (len > 0xFFFF) {
        std::free(bytes);
        return false;
    }
    out->assign(reinterpret_cast<const char*>(bytes), len);
    std::free(bytes);
    return true;
}

bool decode_scalar(const unsigned char* bytes, size_t len, std::string* type, std::string* text,
                   std::string* raw)
{
    size_t used = 0;
    if (!vt::contract::element_fits(bytes, len, &used, kMaxElementDepth) || used != len)
        return false;
    uint32_t consumed = 0;
    Tree node(legacy_drep_buildDataFromBytes(bytes, &consumed));
    if (!node || consumed != len || node->kind != DATA_SCALAR ||
        node->content.scalar.kind != SCALAR_CUSTOM)
        return false;
    char* s = legacy_drep_getStringFromCustom(node.get(), nullptr);
    if (!s)
        return false;
    type->assign(legacy_drep_getDatatypeName(node.get()));
    text->assign(s);
    std::free(s);
    if (raw) {
        // A custom scalar's body: a 16-bit text length and the text, which element_fits has
        // found inside len.
        vt::contract::ElementHead head;
        size_t length = 0;
        vt::contract::read_element_head(bytes, len, &head);
        vt::contract::read_scalar_text(bytes, head.body, head.total, &length);
        raw->assign(reinterpret_cast<const char*>(bytes + head.body + 2), length);
    }
    return true;
}

} // namespace vtd
