// Small helpers of the data representation tests: building custom scalars and trees, comparing
// trees, capturing standard output.
#pragma once

#include <vantrel/datarep.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

// Releases a whole tree from its root. Give a Tree roots only: a node placed in a hash or list is
// released with its container, and a second owner would free it twice.
struct TreeDeleter {
    void operator()(Data* d) const { legacy_drep_recursiveClearData(d); }
};
using Tree = std::unique_ptr<Data, TreeDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Bytes = std::vector<unsigned char>;

// The caller owns the returned node until a container or a Tree takes it. A null text keeps the
// type's initial value. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
inline Data* custom(const char* type, const char* text)
{
    Data* d = legacy_drep_createData();
    EXPECT_EQ(legacy_drep_initializeScalar(d, SCALAR_CUSTOM, type), 0) << type;
    if (text != nullptr) {
        EXPECT_EQ(legacy_drep_assignStringToCustom(d, text, nullptr), 0) << type << " " << text;
    }
    return d;
}

inline Data* hash()
{
    Data* d = legacy_drep_createData();
    EXPECT_EQ(legacy_drep_initializeHash(d), 0);
    return d;
}

inline Data* list()
{
    Data* d = legacy_drep_createData();
    EXPECT_EQ(legacy_drep_initializeList(d), 0);
    return d;
}

inline std::string text_of(const Data* d)
{
    // The library allocates the text, so it is copied and freed here. An ipaddr without a value
    // must not be passed: the library ends the process for it.
    char* t = legacy_drep_getStringFromCustom(d, nullptr);
    std::string s = t != nullptr ? t : "<null>";
    std::free(t);
    return s;
}

// Encodes a tree; empty when the encoder gives NULL.
inline Bytes encode(const Data* d)
{
    // A start value that the encoder has to overwrite, since the copy below trusts the length.
    uint32_t length = 12345;
    unsigned char* p = legacy_drep_getBytesFromData(d, &length);
    if (p == nullptr)
        return {};
    Bytes b(p, p + length);
    std::free(p);
    return b;
}

// Reads two digits per byte and skips blanks between pairs: "0a ff" gives {0x0a, 0xff}. A blank
// inside a pair is not supported, and std::stoi throws when it finds no digit.
inline Bytes hex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size() + 1;) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        // Trailing blanks end here, before substr is asked for digits that do not exist.
        if (i >= s.size())
            break;
        b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    // The left operand was taken by value, so appending to it leaves the caller's vector
    // unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Equal shape, kinds, names, keys, order, texts and flags.
inline bool same_tree(const Data* a, const Data* b, std::string* why = nullptr)
{
    // Notes the difference and returns false, so a check can simply return it. The recursive calls
    // pass why along, which lets the message name the deepest mismatch.
    auto fail = [&](const std::string& w) {
        if (why != nullptr)
            *why = w;
        return false;
    };
    // Two null trees are equal; one null is a difference. After this line both nodes can be read.
    if (a == nullptr || b == nullptr)
        return a == b ? true : fail("null");
    if (a->kind != b->kind)
        return fail("kind");
    if (std::string(a->typeName) != b->typeName)
        return fail(std::string("name ") + a->typeName + " " + b->typeName);
    if (a->customFlag != b->customFlag)
        return fail("flag");
    if (a->kind == DATA_SCALAR) {
        if (a->content.scalar.kind != b->content.scalar.kind)
            return fail("scalar kind");
        if (a->content.scalar.kind == SCALAR_CUSTOM && text_of(a) != text_of(b))
            return fail("text " + text_of(a) + " " + text_of(b));
        return true;
    }
    if (a->kind == DATA_LIST) {
        const ListEntry* x = a->content.list.first;
        const ListEntry* y = b->content.list.first;
        for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
            if (!same_tree(x->value, y->value, why))
                return false;
        // The loop ends when either list does. The pointers are equal only if both are null, that
        // is, if the lists have the same length.
        return x == y ? true : fail("list length");
    }
    if (a->kind == DATA_HASH) {
        const HashEntry* x = a->content.hash.first;
        const HashEntry* y = b->content.hash.first;
        for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
            if (std::string(x->key) != y->key)
                return fail(std::string("key ") + x->key + " " + y->key);
            if (!same_tree(x->value, y->value, why))
                return false;
        }
        return x == y ? true : fail("hash length");
    }
    return true;
}

// What fn writes to standard output.
std::string stdout_of(const std::function<void()>& fn);

} // namespace vt::test
