// Integer range settings and length-prefixed decimal integers.
//
// A parameter's type text may bound its integer values with "range=" (intervals N, low-high or
// low-, separated by blanks and commas, taken in the order written) or with "min=" and "max=".
// legacy_drep_verifyIntSetting moves a value that lies outside to the nearest allowed bound and
// says so with -1. The length-prefixed form is a 16-bit little-endian length followed by the
// decimal digits, without a NUL.

#include "contract/int_range.h"

#include <vantrel/datarep.h>
#include <vantrel/log.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kModule = "legacydatarep";

// The range list at s: the first interval that holds the value wins; a value below an interval
// (or between two) moves to the nearer bound, a tie going to the higher interval's low bound.
int verify_range(std::string_view s, int* value)
{
    const int v = *value;
    int previousHigh = INT_MIN;
    int fallback = INT_MAX;
    bool first = true;
    size_t pos = vt::contract::skip_range_blanks(s, 0);
    for (;;) {
        const vt::contract::RangeInterval iv = vt::contract::read_range_interval(s, pos);
        if (!iv.low.found) {
            *value = fallback;
            return -1;
        }
        if (v < iv.lowest) {
            // Below the first interval the only allowed neighbour is its low bound.
            if (first) {
                *value = iv.lowest;
                return -1;
            }
            // Between the previous interval and this one: the nearer bound, a tie going to low.
            const uint32_t d1 = static_cast<uint32_t>(v) - static_cast<uint32_t>(previousHigh);
            const uint32_t d2 = static_cast<uint32_t>(iv.lowest) - static_cast<uint32_t>(v);
            *value = d1 < d2 ? previousHigh : iv.lowest;
            return -1;
        }
        if (v <= iv.highest)
            return 0;
        pos = vt::contract::skip_range_separators(s, iv.end);
        if (pos == s.size()) {
            *value = iv.highest;
            return -1;
        }
        previousHigh = iv.highest;
        fallback = iv.highest;
        first = false;
    }
}

} // namespace

extern "C" {

int legacy_drep_verifyIntSetting(const char* bounds, int* value)
{
    if (bounds == nullptr || value == nullptr)
        return 0;
    const std::string_view text(bounds);
    if (const size_t list = vt::contract::find_range_list(text); list != std::string_view::npos)
        return verify_range(text.substr(list), value);
    const auto min = vt::contract::find_range_bound(text, vt::contract::kMinMarker);
    const auto max = vt::contract::find_range_bound(text, vt::contract::kMaxMarker);
    if (min.present && *value < min.number.value) {
        *value = min.number.value;
        return -1;
    }
    if (max.present && *value > max.number.value) {
        *value = max.number.value;
        return -1;
    }
    return 0;
}

int legacy_drep_byteToInt(const unsigned char* field, int* status)
{
    *status = 0;
    const size_t length = static_cast<size_t>(field[0]) + 256u * field[1];
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr)
        fatald(kModule, "Error: Out of memory in legacy_drep_byteToInt");
    if (length != 0)
        std::memcpy(copy, field + 2, length);
    copy[length] = '\0';
    // Exactly one number and nothing after it; strtol gives the int limits where sscanf's
    // overflow is undefined.
    int result = 0;
    char after = 0;
    int number = 0;
    if (std::sscanf(copy, "%d%c", &number, &after) == 1) {
        result = vt::contract::read_range_number(copy, 0).value;
    } else {
        *status = 2;
    }
    std::free(copy);
    return result;
}

unsigned char* legacy_drep_intToByte(int value, unsigned char* block, int* status)
{
    *status = 0;
    const size_t capacity = block != nullptr ? static_cast<size_t>(block[0]) + 256u * block[1] : 0;
    const int printed = std::snprintf(nullptr, 0, "%d", value);
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(printed) + 1));
    if (text == nullptr)
        fatald(kModule, "Error: Out of memory in legacy_drep_intToByte");
    std::snprintf(text, static_cast<size_t>(printed) + 1, "%d", value);
    const size_t length = static_cast<size_t>(printed);
    if (block == nullptr || length > capacity) {
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(block, length + 2));
        if (grown == nullptr) {
            logerr(kModule, "Memory allocation failed in %s.", "legacy_drep_intToByte");
            *status = -1;
            std::free(text);
            return block;
        }
        block = grown;
    }
    block[0] = static_cast<unsigned char>(length & 0xff);
    block[1] = static_cast<unsigned char>(length >> 8);
    std::memcpy(block + 2, text, length);
    std::free(text);
    return block;
}

} // extern "C"
