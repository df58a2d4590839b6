// Decoder of data trees under arbitrary bytes: nothing may be read outside the input, and
// whatever decodes must encode again and decode to an equal tree that encodes to the same bytes.
// The exported decoder, given the element alone, must agree with the bounded one, and a copy of
// the tree must be equal to it.
#include "datarep/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TreeOwner {
    Data* d;
    ~TreeOwner() { legacy_drep_recursiveClearData(d); }
};

std::string text_of(const Data* d)
{
    char* t = legacy_drep_getStringFromCustom(d, nullptr);
    std::string s = t;
    std::free(t);
    return s;
}

bool same(const Data* a, const Data* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->kind != b->kind || std::strcmp(a->typeName, b->typeName) != 0 ||
        a->customFlag != b->customFlag)
        return false;
    if (a->kind == DATA_SCALAR)
        return text_of(a) == text_of(b);
    if (a->kind == DATA_LIST) {
        const ListEntry* x = a->content.list.first;
        const ListEntry* y = b->content.list.first;
        for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
            if (!same(x->value, y->value))
                return false;
        return x == nullptr && y == nullptr;
    }
    const HashEntry* x = a->content.hash.first;
    const HashEntry* y = b->content.hash.first;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
        if (std::strcmp(x->key, y->key) != 0 || !same(x->value, y->value))
            return false;
    return x == nullptr && y == nullptr;
}

// The size the encoder will need for a decoded tree, or 0 when some element would reach the
// 16-bit limit (a value's text form can be longer than the text it was parsed from).
size_t encoded_size(const Data* d)
{
    constexpr size_t kLimit = 65536;
    if (d->kind == DATA_SCALAR) {
        const size_t n = 6 + std::strlen(d->typeName) + text_of(d).size();
        return n < kLimit ? n : 0;
    }
    size_t total = 8;
    if (d->kind == DATA_LIST) {
        for (const ListEntry* e = d->content.list.first; e != nullptr; e = e->next) {
            const size_t n = encoded_size(e->value);
            if (n == 0 || (total += n) >= kLimit)
                return 0;
        }
        return total;
    }
    for (const HashEntry* e = d->content.hash.first; e != nullptr; e = e->next) {
        const size_t n = encoded_size(e->value);
        if (n == 0 || (total += 2 + std::strlen(e->key) + n) >= kLimit)
            return 0;
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t consumed = 0;
    TreeOwner first{legacy_drep_decodeBounded(data, size, &consumed)};

    // The exported decoder reads the element alone, as long as it says it is.
    if (size >= 2) {
        const size_t total = data[0] | (data[1] << 8);
        if (total <= size) {
            // At least its two length bytes, which are read to learn the length.
            std::vector<unsigned char> exact(data, data + (total < 2 ? 2 : total));
            exact.shrink_to_fit();
            uint32_t used = 0;
            TreeOwner other{legacy_drep_buildDataFromBytes(exact.data(), &used)};
            if (!same(first.d, other.d))
                std::abort();
            if (other.d != nullptr && used != consumed)
                std::abort();
        } else if (first.d != nullptr) {
            std::abort(); // an element longer than the input cannot have decoded
        }
    }
    if (first.d == nullptr)
        return 0;
    if (consumed > size)
        std::abort();

    TreeOwner copy{legacy_drep_copyData(first.d)};
    if (!same(first.d, copy.d))
        std::abort();

    const size_t expected = encoded_size(first.d);
    uint32_t length = 0;
    unsigned char* bytes = legacy_drep_getBytesFromData(first.d, &length);
    if (expected == 0) {
        if (bytes != nullptr)
            std::abort();
        return 0;
    }
    if (bytes == nullptr || length != expected)
        std::abort();

    size_t consumed2 = 0;
    TreeOwner second{legacy_drep_decodeBounded(bytes, length, &consumed2)};
    if (second.d == nullptr || consumed2 != length || !same(first.d, second.d))
        std::abort();
    uint32_t length2 = 0;
    unsigned char* bytes2 = legacy_drep_getBytesFromData(second.d, &length2);
    if (bytes2 == nullptr || length2 != length || std::memcmp(bytes, bytes2, length) != 0)
        std::abort();
    std::free(bytes);
    std::free(bytes2);
    return 0;
}
