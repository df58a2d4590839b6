// The grammar of integer bounds in a parameter's "type" option, read once for everyone:
//
//   range=INTERVALS   intervals N, LOW-HIGH or LOW- (no upper bound), blanks allowed around the
//                     '-', separated by any run of blanks and commas
//   min=N, max=N      single bounds
//
// Numbers are decimal as strtol reads them (leading white space and a sign accepted), held to
// the int range. This header only reads; what a value outside means is the reader's policy: the
// library's check moves the value to the nearest bound, vantreld refuses it, and vantreld also
// refuses definitions whose bounds are not written plainly and in increasing order.
//
// Header only, no dependencies.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

namespace vt::contract {

inline constexpr std::string_view kRangeMarker = "range=";
inline constexpr std::string_view kMinMarker = "min=";
inline constexpr std::string_view kMaxMarker = "max=";

// One number of the grammar.
struct RangeNumber {
    bool found = false; // digits were read
    bool plain = false; // nothing but an optional sign and the digits, and within the int range
    int value = 0;      // held to INT_MIN..INT_MAX
    size_t end = 0;     // just past the digits; where reading started when none were found
};

constexpr bool is_range_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number at s[pos], as strtol in base 10 reads it.
constexpr RangeNumber read_range_number(std::string_view s, size_t pos)
{
    RangeNumber n;
    n.end = pos;
    size_t i = pos;
    while (i < s.size() && is_range_space(s[i]))
        ++i;
    const bool spaced = i != pos;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t digits = i;
    // Magnitudes beyond INT_MAX + 1 are all the same bound; stop growing there.
    constexpr long long kCap = static_cast<long long>(INT_MAX) + 2;
    long long magnitude = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (magnitude < kCap)
            magnitude = magnitude * 10 + (s[i] - '0');
        ++i;
    }
    if (i == digits)
        return n;
    const long long v = negative ? -magnitude : magnitude;
    n.found = true;
    n.end = i;
    n.value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    n.plain = !spaced && v == n.value;
    return n;
}

// Blanks (the space character only) from pos on.
constexpr size_t skip_range_blanks(std::string_view s, size_t pos)
{
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
    return pos;
}

// The run of blanks and commas that separates two intervals, from pos on.
constexpr size_t skip_range_separators(std::string_view s, size_t pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == ','))
        ++pos;
    return pos;
}

// One interval of a range list.
struct RangeInterval {
    RangeNumber low;
    RangeNumber high;  // found only for LOW-HIGH
    bool dash = false; // a '-' followed the low number
    bool open = false; // LOW-: no number after the '-'
    // The bounds taken: [low, low] for N, [low, high] for LOW-HIGH, [low, INT_MAX] for LOW-.
    int lowest = 0, highest = 0;
    // Past the last number read; for LOW- past the '-' and the blanks after it.
    size_t end = 0;
};

// The interval starting at s[pos]; low.found is false when no number stands there.
constexpr RangeInterval read_range_interval(std::string_view s, size_t pos)
{
    RangeInterval iv;
    iv.low = read_range_number(s, pos);
    iv.end = iv.low.end;
    if (!iv.low.found)
        return iv;
    iv.lowest = iv.highest = iv.low.value;
    const size_t after = skip_range_blanks(s, iv.low.end);
    if (after == s.size() || s[after] != '-')
        return iv;
    iv.dash = true;
    const size_t bound = skip_range_blanks(s, after + 1);
    iv.high = read_range_number(s, bound);
    if (!iv.high.found) {
        iv.open = true;
        iv.highest = INT_MAX;
        iv.end = bound;
        return iv;
    }
    iv.highest = iv.high.value;
    iv.end = iv.high.end;
    return iv;
}

// Where the text of a range list starts in a "type" option's text, or npos. "range=" counts
// wherever it stands, and when it does, min= and max= are not consulted.
constexpr size_t find_range_list(std::string_view bounds)
{
    const size_t at = bounds.find(kRangeMarker);
    return at == std::string_view::npos ? at : at + kRangeMarker.size();
}

// The number after the first marker ("min=", "max=") in bounds: present is false when the
// marker is absent; number.found is false (and its value 0) when no digits follow it.
struct RangeBound {
    bool present = false;
    RangeNumber number;
};
constexpr RangeBound find_range_bound(std::string_view bounds, std::string_view marker)
{
    const size_t at = bounds.find(marker);
    if (at == std::string_view::npos)
        return {};
    return {true, read_range_number(bounds, at + marker.size())};
}

} // namespace vt::contract
