// The bounds of a data tree's byte encoding, for every reader of it: where an element's parts
// lie and whether they stay inside the bytes that enclose them.
//
// An element is a 16-bit little-endian total length (its own four header bytes included), a
// 16-bit name length, the name, then the body. A name of "LIST" (the bytes up to a NUL count,
// as the name is read as text) has child elements back to back as its body, "HASH" records of
// a 16-bit key length, the key and a value element; any other name is a custom scalar whose
// body is a 16-bit text length and the text. docs/datarep.md describes the format.
//
// The library's decoder reads through these steps; vantreld walks a whole element with
// element_fits before it hands it to the decoder. Header only, no dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vt::contract {

inline constexpr size_t kElementHeadBytes = 4;

constexpr size_t tree_le16(const unsigned char* p)
{
    return static_cast<size_t>(p[0] | (p[1] << 8));
}

enum class ElementKind { List, Hash, Scalar };

// The header of the element at p, of which avail bytes lie inside what encloses it.
struct ElementHead {
    size_t total = 0; // the element's bytes, header included
    const unsigned char* name = nullptr;
    size_t name_length = 0;
    size_t body = 0; // offset of the body from p
    ElementKind kind = ElementKind::Scalar;
};

// False when the header or the name does not fit in the element, or the element not in avail.
inline bool read_element_head(const unsigned char* p, size_t avail, ElementHead* out)
{
    if (avail < kElementHeadBytes)
        return false;
    const size_t total = tree_le16(p);
    const size_t name_length = tree_le16(p + 2);
    if (total > avail || kElementHeadBytes + name_length > total)
        return false;
    out->total = total;
    out->name = p + kElementHeadBytes;
    out->name_length = name_length;
    out->body = kElementHeadBytes + name_length;
    const void* nul = std::memchr(out->name, 0, name_length);
    const size_t text =
        nul ? size_t(static_cast<const unsigned char*>(nul) - out->name) : name_length;
    auto is = [&](const char* word) { return text == 4 && std::memcmp(out->name, word, 4) == 0; };
    out->kind = is("LIST")   ? ElementKind::List
                : is("HASH") ? ElementKind::Hash
                             : ElementKind::Scalar;
    return true;
}

// A record of a hash body at pos (below total): its key, and where its value element starts.
// False when the key's length field or the key runs past total.
inline bool read_hash_key(const unsigned char* p, size_t pos, size_t total, size_t* key_length,
                          size_t* value_at)
{
    if (total - pos < 2 || tree_le16(p + pos) > total - pos - 2)
        return false;
    *key_length = tree_le16(p + pos);
    *value_at = pos + 2 + *key_length;
    return true;
}

// A scalar's text at pos (at most total): its length; the text starts at pos + 2 and the
// element's bytes end after it. False when the length field or the text runs past total.
inline bool read_scalar_text(const unsigned char* p, size_t pos, size_t total, size_t* length)
{
    if (total - pos < 2 || tree_le16(p + pos) > total - pos - 2)
        return false;
    *length = tree_le16(p + pos);
    return true;
}

// Walks the element at p, of which avail bytes lie inside what encloses it: true when every
// inner length stays inside, with *used the bytes it takes (a scalar's end is that of its text).
// Nesting deeper than max_depth is refused.
inline bool element_fits(const unsigned char* p, size_t avail, size_t* used, int max_depth,
                         int depth = 0)
{
    ElementHead head;
    if (depth > max_depth || !read_element_head(p, avail, &head))
        return false;
    size_t pos = head.body;
    if (head.kind == ElementKind::Scalar) {
        size_t length = 0;
        if (!read_scalar_text(p, pos, head.total, &length))
            return false;
        *used = pos + 2 + length;
        return true;
    }
    while (pos < head.total) {
        if (head.kind == ElementKind::Hash) {
            size_t key_length = 0;
            if (!read_hash_key(p, pos, head.total, &key_length, &pos))
                return false;
        }
        size_t inner = 0;
        if (!element_fits(p + pos, head.total - pos, &inner, max_depth, depth + 1))
            return false;
        pos += inner;
    }
    *used = head.total;
    return true;
}

} // namespace vt::contract
