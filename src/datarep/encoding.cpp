// Byte encoding of data trees.
//
// A tree travels as one self-delimiting element: a 16-bit little-endian total length (header
// included), a 16-bit name length and the node's datatype name, then the body. A "LIST" body is
// its child elements back to back; a "HASH" body is one record per entry (16-bit key length, the
// key, the value's element); any other name is a custom scalar whose body is a 16-bit text length
// and the value's text form. Only hashes, lists and custom scalars have an encoding, and no
// element may reach 65536 bytes.
//
// The writer builds the whole element in one growing block, patching each container's total
// length when its last record is in. The reader is bounded: an element must fit in the bytes that
// enclose it and its inner lengths must fit in the element, so malformed input gives NULL and is
// never read past.

#include "datarep/encoding.h"
#include "contract/tree_bounds.h"
#include "datarep/chain.h"
#include "support/support.h"

#include <vantrel/log.h>

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kModule = "legacydatarep";
constexpr size_t kElementLimit = 65536; // every element, key, name and text stays below this

// ---- writer ----

// A block that grows by reallocation; running out of memory ends the process.
class Block {
  public:
    explicit Block(size_t initial) { reserve(initial); }
    ~Block() { std::free(data_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    size_t size() const { return size_; }

    void put16(uint16_t v)
    {
        reserve(size_ + 2);
        data_[size_++] = static_cast<unsigned char>(v & 0xff);
        data_[size_++] = static_cast<unsigned char>(v >> 8);
    }
    void put(const void* bytes, size_t n)
    {
        reserve(size_ + n);
        if (n != 0)
            std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
    // n more bytes at the end, to be written by the caller.
    unsigned char* grow(size_t n)
    {
        reserve(size_ + n);
        unsigned char* p = data_ + size_;
        size_ += n;
        return p;
    }
    void patch16(size_t at, uint16_t v)
    {
        data_[at] = static_cast<unsigned char>(v & 0xff);
        data_[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    unsigned char* release()
    {
        unsigned char* p = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return p;
    }

  private:
    void reserve(size_t n)
    {
        if (n <= capacity_)
            return;
        size_t want = capacity_ == 0 ? n : capacity_;
        while (want < n)
            want *= 2;
        void* p = std::realloc(data_, want);
        if (p == nullptr)
            fatald(kModule, "Error: Out of memory in help_increaseArray");
        data_ = static_cast<unsigned char*>(p);
        capacity_ = want;
    }

    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

bool is_custom_scalar(const Data* node)
{
    return node != nullptr && node->kind == DATA_SCALAR &&
           node->content.scalar.kind == SCALAR_CUSTOM;
}

// The text and name of a custom scalar, checked against the element limit (logged when over).
struct ScalarParts {
    char* text = nullptr;
    const char* name = nullptr;
    size_t textLength = 0;
    size_t nameLength = 0;
    ~ScalarParts() { std::free(text); }
};

bool scalar_parts(const Data* node, ScalarParts& parts)
{
    parts.text = legacy_drep_getStringFromCustom(node, nullptr);
    parts.name = legacy_drep_getDatatypeName(node);
    parts.textLength = std::strlen(parts.text);
    parts.nameLength = std::strlen(parts.name);
    if (parts.textLength >= kElementLimit || parts.nameLength >= kElementLimit ||
        6 + parts.nameLength + parts.textLength >= kElementLimit) {
        logerr(kModule, "Length too long in %s.", "help_scalarToByteString");
        return false;
    }
    return true;
}

void put_le16(unsigned char* p, size_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

// Writes the scalar's element (6 + name + text bytes) at p.
void write_scalar(unsigned char* p, const ScalarParts& parts)
{
    put_le16(p, 6 + parts.nameLength + parts.textLength);
    put_le16(p + 2, parts.nameLength);
    std::memcpy(p + 4, parts.name, parts.nameLength);
    put_le16(p + 4 + parts.nameLength, parts.textLength);
    if (parts.textLength != 0)
        std::memcpy(p + 6 + parts.nameLength, parts.text, parts.textLength);
}

// Appends the element of node to out; false when the node or one below it has no encoding or
// something is too long (out is then abandoned by the caller).
bool encode_into(Block& out, const Data* node)
{
    if (is_custom_scalar(node)) {
        ScalarParts parts;
        if (!scalar_parts(node, parts))
            return false;
        write_scalar(out.grow(6 + parts.nameLength + parts.textLength), parts);
        return true;
    }
    if (node == nullptr || (node->kind != DATA_HASH && node->kind != DATA_LIST))
        return false;

    const size_t start = out.size();
    const char* name = node->kind == DATA_HASH ? "HASH" : "LIST";
    out.put16(0); // total length, patched below
    out.put16(4);
    out.put(name, 4);
    if (node->kind == DATA_HASH) {
        for (const HashEntry* e = node->content.hash.first; e != nullptr; e = e->next) {
            const size_t keyLength = std::strlen(e->key);
            if (keyLength >= kElementLimit)
                return false;
            out.put16(static_cast<uint16_t>(keyLength));
            out.put(e->key, keyLength);
            if (!encode_into(out, e->value))
                return false;
            if (out.size() - start >= kElementLimit)
                return false;
        }
    } else {
        for (const ListEntry* e = node->content.list.first; e != nullptr; e = e->next) {
            if (!encode_into(out, e->value))
                return false;
            if (out.size() - start >= kElementLimit)
                return false;
        }
    }
    out.patch16(start, static_cast<uint16_t>(out.size() - start));
    return true;
}

// ---- reader ----

// A NUL-terminated copy of n bytes; NULL (logged) when out of memory.
char* copy_text(const unsigned char* p, size_t n)
{
    char* s = static_cast<char*>(std::malloc(n + 1));
    if (s == nullptr) {
        logerr(kModule, "Memory allocation failed in %s.", "legacy_drep_buildDataFromBytes");
        return nullptr;
    }
    if (n != 0)
        std::memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

// Fills a decoded hash in order. A repeated key replaces the value of its first entry, as
// legacy_drep_setHashValue does; past a few entries the keys are indexed so that a large answer
// is not compared key by key for every record.
class HashFiller {
  public:
    explicit HashFiller(Data* hash) : hash_(hash) {}
    ~HashFiller()
    {
        if (index_ != nullptr)
            g_hash_table_destroy(index_);
    }
    HashFiller(const HashFiller&) = delete;
    HashFiller& operator=(const HashFiller&) = delete;

    // Takes the key block (malloc'd, NUL-terminated) and the value.
    void store(char* key, Data* value)
    {
        if (HashEntry* e = find(key)) {
            legacy_drep_recursiveClearData(e->value);
            e->value = value;
            std::free(key);
            return;
        }
        HashEntry* entry = vt::datarep::append_hash_entry(hash_, tail_, key, value);
        tail_ = entry;
        ++count_;
        if (index_ != nullptr)
            g_hash_table_insert(index_, entry->key, entry);
    }

  private:
    static constexpr size_t kScanLimit = 16;

    HashEntry* find(const char* key)
    {
        if (index_ == nullptr && count_ > kScanLimit) {
            index_ = g_hash_table_new(g_str_hash, g_str_equal);
            for (HashEntry* e = hash_->content.hash.first; e != nullptr; e = e->next)
                g_hash_table_insert(index_, e->key, e);
        }
        if (index_ != nullptr)
            return static_cast<HashEntry*>(g_hash_table_lookup(index_, key));
        for (HashEntry* e = hash_->content.hash.first; e != nullptr; e = e->next)
            if (std::strcmp(e->key, key) == 0)
                return e;
        return nullptr;
    }

    Data* hash_;
    HashEntry* tail_ = nullptr;
    GHashTable* index_ = nullptr;
    size_t count_ = 0;
};

Data* decode(const unsigned char* p, size_t avail, size_t* consumed);

// The children of a list element, from pos to the element's end.
Data* decode_list(const unsigned char* p, size_t pos, size_t total, size_t* consumed)
{
    Data* list = legacy_drep_createData();
    legacy_drep_initializeList(list);
    while (pos < total) {
        size_t used = 0;
        Data* child = decode(p + pos, total - pos, &used);
        if (child == nullptr) {
            legacy_drep_recursiveClearData(list);
            return nullptr;
        }
        legacy_drep_addToList(list, child);
        pos += used;
    }
    *consumed = pos;
    return list;
}

// The key/value pairs of a hash element, from pos to the element's end.
Data* decode_hash(const unsigned char* p, size_t pos, size_t total, size_t* consumed)
{
    Data* hash = legacy_drep_createData();
    legacy_drep_initializeHash(hash);
    HashFiller filler(hash);
    while (pos < total) {
        size_t keyLength = 0, valueAt = 0;
        if (!vt::contract::read_hash_key(p, pos, total, &keyLength, &valueAt)) {
            legacy_drep_recursiveClearData(hash);
            return nullptr;
        }
        char* key = copy_text(p + pos + 2, keyLength);
        if (key == nullptr) {
            legacy_drep_recursiveClearData(hash);
            return nullptr;
        }
        pos = valueAt;
        size_t used = 0;
        Data* value = decode(p + pos, total - pos, &used);
        if (value == nullptr) {
            std::free(key);
            legacy_drep_recursiveClearData(hash);
            return nullptr;
        }
        filler.store(key, value);
        pos += used;
    }
    *consumed = pos;
    return hash;
}

// A custom scalar: the element's name is its type, the body its text.
Data* decode_scalar(const unsigned char* p, const char* type, size_t pos, size_t total,
                    size_t* consumed)
{
    size_t textLength = 0;
    if (!vt::contract::read_scalar_text(p, pos, total, &textLength))
        return nullptr;
    vt::MallocPtr<char> text(copy_text(p + pos + 2, textLength));
    if (text == nullptr)
        return nullptr;
    Data* node = legacy_drep_createData();
    const char flag = 0;
    if (legacy_drep_initializeScalar(node, SCALAR_CUSTOM, type) != 0 ||
        legacy_drep_assignStringToCustom(node, text.get(), &flag) != 0) {
        legacy_drep_recursiveClearData(node);
        return nullptr;
    }
    *consumed = pos + 2 + textLength;
    return node;
}

// Decodes the element at p, of which avail bytes lie inside the enclosing element.
Data* decode(const unsigned char* p, size_t avail, size_t* consumed)
{
    vt::contract::ElementHead head;
    if (!vt::contract::read_element_head(p, avail, &head))
        return nullptr;
    switch (head.kind) {
    case vt::contract::ElementKind::List:
        return decode_list(p, head.body, head.total, consumed);
    case vt::contract::ElementKind::Hash:
        return decode_hash(p, head.body, head.total, consumed);
    case vt::contract::ElementKind::Scalar:
        break;
    }
    vt::MallocPtr<char> name(copy_text(head.name, head.name_length));
    if (name == nullptr)
        return nullptr;
    return decode_scalar(p, name.get(), head.body, head.total, consumed);
}

} // namespace

extern "C" {

unsigned char* legacy_drep_getBytesFromData(const Data* node, uint32_t* length)
{
    if (node == nullptr || node->kind == DATA_NONE ||
        (node->kind == DATA_SCALAR && node->content.scalar.kind != SCALAR_CUSTOM)) {
        if (length != nullptr)
            *length = 0;
        return nullptr;
    }
    if (is_custom_scalar(node)) {
        ScalarParts parts;
        if (!scalar_parts(node, parts))
            return nullptr;
        const size_t total = 6 + parts.nameLength + parts.textLength;
        unsigned char* block = static_cast<unsigned char*>(std::malloc(total));
        if (block == nullptr) {
            logerr(kModule, "Memory allocation failed in %s.", "help_scalarToByteString");
            return nullptr;
        }
        write_scalar(block, parts);
        if (length != nullptr)
            *length = static_cast<uint32_t>(total);
        return block;
    }
    Block out(100);
    if (!encode_into(out, node))
        return nullptr;
    if (length != nullptr)
        *length = static_cast<uint32_t>(out.size());
    return out.release();
}

Data* legacy_drep_buildDataFromBytes(const unsigned char* bytes, uint32_t* consumed)
{
    if (bytes == nullptr)
        return nullptr;
    // The caller holds the whole element: its own total length bounds everything inside it.
    size_t used = 0;
    Data* tree = decode(bytes, vt::contract::tree_le16(bytes), &used);
    if (tree != nullptr && consumed != nullptr)
        *consumed = static_cast<uint32_t>(used);
    return tree;
}

Data* legacy_drep_decodeBounded(const unsigned char* bytes, size_t received, size_t* consumed)
{
    if (bytes == nullptr)
        return nullptr;
    size_t used = 0;
    Data* tree = decode(bytes, received, &used);
    if (tree != nullptr && consumed != nullptr)
        *consumed = used;
    return tree;
}

} // extern "C"
