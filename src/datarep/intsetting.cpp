// Integer range settings and length-prefixed decimal integers.
//
// A parameter's type text may bound its integer values with "range=" (intervals N, low-high or
// low-, separated by blanks and commas, taken in the order written) or with "min=" and "max=".
// legacy_drep_verifyIntSetting moves a value that lies outside to the nearest allowed bound and
// says so with -1. The length-prefixed form is a 16-bit little-endian length followed by the
// decimal digits, without a NUL.

#include <vantrel/datarep.h>
#include <vantrel/log.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kModule = "legacydatarep";

// strtol in base 10, limited to the int range; end receives where the number stopped (the start
// when there were no digits).
int read_int(const char* p, const char** end)
{
    char* stop = nullptr;
    long v = std::strtol(p, &stop, 10);
    *end = stop;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

const char* skip_blanks(const char* p)
{
    while (*p == ' ')
        ++p;
    return p;
}

int verify_range(const char* p, int* value)
{
    const int v = *value;
    int previousHigh = INT_MIN;
    int fallback = INT_MAX;
    bool first = true;
    p = skip_blanks(p);
    for (;;) {
        const char* end = nullptr;
        const int low = read_int(p, &end);
        if (end == p) {
            *value = fallback;
            return -1;
        }
        p = skip_blanks(end);
        int high = low;
        if (*p == '-') {
            p = skip_blanks(p + 1);
            high = read_int(p, &end);
            if (end == p) {
                // low- : no upper bound.
                if (v >= low)
                    return 0;
                high = INT_MAX;
            } else {
                p = end;
            }
        }
        if (v < low) {
            // Below the first interval the only allowed neighbour is its low bound.
            if (first) {
                *value = low;
                return -1;
            }
            // Between the previous interval and this one: the nearer bound, a tie going to low.
            const uint32_t d1 = static_cast<uint32_t>(v) - static_cast<uint32_t>(previousHigh);
            const uint32_t d2 = static_cast<uint32_t>(low) - static_cast<uint32_t>(v);
            *value = d1 < d2 ? previousHigh : low;
            return -1;
        }
        if (v <= high)
            return 0;
        while (*p == ' ' || *p == ',')
            ++p;
        if (*p == '\0') {
            *value = high;
            return -1;
        }
        previousHigh = high;
        fallback = high;
        first = false;
    }
}

} // namespace

extern "C" {

int legacy_drep_verifyIntSetting(const char* bounds, int* value)
{
    if (bounds == nullptr || value == nullptr)
        return 0;
    if (const char* range = std::strstr(bounds, "range="))
        return verify_range(range + 6, value);
    const char* end = nullptr;
    if (const char* min = std::strstr(bounds, "min=")) {
        const int lo = read_int(min + 4, &end);
        const char* max = std::strstr(bounds, "max=");
        if (*value < lo) {
            *value = lo;
            return -1;
        }
        if (max != nullptr) {
            const int hi = read_int(max + 4, &end);
            if (*value > hi) {
                *value = hi;
                return -1;
            }
        }
        return 0;
    }
    if (const char* max = std::strstr(bounds, "max=")) {
        const int hi = read_int(max + 4, &end);
        if (*value > hi) {
            *value = hi;
            return -1;
        }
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
        const char* end = nullptr;
        result = read_int(copy, &end);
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
