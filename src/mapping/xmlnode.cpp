// The xmlnode layer on expat. One pass of the parser builds the element tree straight into an
// arena of large blocks: no per-element allocation, no recursion, whatever the nesting depth.
#include "mapping/xmlnode.h"

#include <expat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::mapping {

namespace {

// A bump allocator of blocks that grow to 64 KiB; freed as a whole.
class Arena {
  public:
    explicit Arena(size_t first_block = 2048) : next_capacity_(first_block) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena()
    {
        while (head_) {
            Block* next = head_->next;
            spare().keep(head_);
            head_ = next;
        }
    }

    void* allocate(size_t size, size_t align = alignof(std::max_align_t))
    {
        size_t at = head_ ? (head_->used + align - 1) & ~(align - 1) : 0;
        if (!head_ || at + size > head_->capacity) {
            grow(size);
            at = 0;
        }
        void* p = head_->data() + at;
        head_->used = at + size;
        return p;
    }

    const char* copy(const char* s)
    {
        size_t n = strlen(s) + 1;
        auto* p = static_cast<char*>(allocate(n, 1));
        memcpy(p, s, n);
        return p;
    }

  private:
    struct Block {
        Block* next;
        size_t capacity;
        size_t used;
        alignas(std::max_align_t) char first[1];
        char* data() { return first; }
    };

    // One block of a freed arena kept per thread (the largest up to kMaxBlock), for the next
    // document: reading many small files then costs no allocation for their arenas.
    struct Spare {
        Block* block = nullptr;
        ~Spare() { std::free(block); }
        void keep(Block* b)
        {
            if (b->capacity > kMaxBlock || (block && block->capacity >= b->capacity)) {
                std::free(b);
                return;
            }
            std::free(block);
            block = b;
        }
        Block* take(size_t capacity)
        {
            if (!block || block->capacity < capacity)
                return nullptr;
            Block* b = block;
            block = nullptr;
            return b;
        }
    };
    static Spare& spare()
    {
        thread_local Spare s;
        return s;
    }

    void grow(size_t at_least)
    {
        size_t capacity = next_capacity_;
        if (next_capacity_ < kMaxBlock)
            next_capacity_ *= 2;
        if (capacity < at_least)
            capacity = at_least;
        Block* b = spare().take(capacity);
        if (b)
            capacity = b->capacity;
        else
            b = static_cast<Block*>(std::malloc(offsetof(Block, first) + capacity));
        if (!b)
            abort();
        b->next = head_;
        b->capacity = capacity;
        b->used = 0;
        head_ = b;
    }

    static constexpr size_t kMaxBlock = 64 * 1024;
    Block* head_ = nullptr;
    size_t next_capacity_;
};

} // namespace

struct XmlDocument {
    explicit XmlDocument(size_t first_block) : arena(first_block) {}
    Arena arena;
    XmlNode* root = nullptr;
};

namespace {

struct Builder {
    XML_Parser parser = nullptr;
    XmlDocument* doc = nullptr;
    XmlNode* current = nullptr;
    bool refused = false;
};

void on_start(void* user, const XML_Char* name, const XML_Char** atts)
{
    auto* b = static_cast<Builder*>(user);
    Arena& arena = b->doc->arena;
    auto* n = static_cast<XmlNode*>(arena.allocate(sizeof(XmlNode), alignof(XmlNode)));
    n->name = arena.copy(name);
    // Only what the document itself wrote; DTD defaults come after these.
    int specified = XML_GetSpecifiedAttributeCount(b->parser);
    if (specified < 0)
        specified = 0;
    auto** attrs = static_cast<const char**>(
        arena.allocate(sizeof(char*) * (size_t(specified) + 1), alignof(char*)));
    for (int i = 0; i < specified; ++i)
        attrs[i] = arena.copy(atts[i]);
    attrs[specified] = nullptr;
    n->attributes = attrs;
    n->parent = b->current;
    n->first_child = n->last_child = n->next = nullptr;
    n->document = nullptr;
    if (b->current) {
        if (b->current->last_child)
            b->current->last_child->next = n;
        else
            b->current->first_child = n;
        b->current->last_child = n;
    } else {
        b->doc->root = n;
        n->document = b->doc;
    }
    b->current = n;
}

void on_end(void* user, const XML_Char*)
{
    auto* b = static_cast<Builder*>(user);
    if (b->current)
        b->current = b->current->parent;
}

// Any entity declaration, general or parameter, internal or external: the document is refused.
void on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*, const XML_Char*)
{
    auto* b = static_cast<Builder*>(user);
    b->refused = true;
    XML_StopParser(b->parser, XML_FALSE);
}

// The parser of this thread, made once and reset for each document: a new parser per document
// costs its allocations and a getrandom for its hash salt. Each reset parser gets the salt this
// process drew once, so names still hash unpredictably from outside.
struct ParserOwner {
    XML_Parser p = nullptr;
    ~ParserOwner()
    {
        if (p)
            XML_ParserFree(p);
    }
};

unsigned long process_salt()
{
    static const unsigned long salt = [] {
        unsigned long s = 0;
        while (s == 0) // expat draws a salt of its own for 0
            if (getentropy(&s, sizeof s) != 0)
                s = (unsigned long)(uintptr_t(&s) ^ uintptr_t(getpid()) ^ 0x9e3779b97f4a7c15ull);
        return s;
    }();
    return salt;
}

// The thread's parser, ready for a new document; nullptr when none could be made.
XML_Parser fresh_parser()
{
    thread_local ParserOwner owner;
    if (owner.p && XML_ParserReset(owner.p, nullptr) != XML_TRUE) {
        XML_ParserFree(owner.p);
        owner.p = nullptr;
    }
    if (!owner.p)
        owner.p = XML_ParserCreate(nullptr);
    if (owner.p)
        XML_SetHashSalt(owner.p, process_salt());
    return owner.p;
}

// Feeds the parser through read_chunk(buffer, capacity) -> bytes, fewer than capacity only at the
// end; -1 on error.
// size_hint is the expected document size: it sizes the parser's buffer and the arena, so that a
// small document costs a few allocations only.
template <typename ReadChunk> XmlNode* parse(size_t size_hint, ReadChunk&& read_chunk)
{
    XML_Parser parser = fresh_parser();
    if (!parser)
        return nullptr;
    constexpr size_t kMaxChunk = 64 * 1024;
    size_t first_block = size_hint < 1024 ? 2048 : size_hint * 2;
    auto* doc = new XmlDocument(first_block < kMaxChunk ? first_block : kMaxChunk);
    Builder b;
    b.parser = parser;
    b.doc = doc;
    XML_SetUserData(parser, &b);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetEntityDeclHandler(parser, on_entity_decl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // One byte more than the expected size (at least a page), so that one read takes it all.
    const int kChunk = int(size_hint < 4096        ? 4096
                           : size_hint < kMaxChunk ? size_hint + 1
                                                   : kMaxChunk);
    bool ok = true;
    for (;;) {
        void* buf = XML_GetBuffer(parser, kChunk);
        if (!buf) {
            ok = false;
            break;
        }
        ssize_t n = read_chunk(static_cast<char*>(buf), size_t(kChunk));
        if (n < 0) {
            ok = false;
            break;
        }
        // A regular file gives less than asked for only at its end.
        bool last = n < kChunk;
        if (XML_ParseBuffer(parser, int(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last)
            break;
    }
    if (!ok || b.refused || !doc->root) {
        delete doc;
        return nullptr;
    }
    return doc->root;
}

} // namespace

} // namespace vt::mapping

using vt::mapping::XmlNode;

XmlNode* xmlnode_load_file(const char* path)
{
    if (!path)
        return nullptr;
    // Non-blocking open so that a FIFO in a mapping directory cannot stall the caller; only
    // regular files are read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // Fills the buffer unless the file ends first, so that a short count means the end.
    XmlNode* root = vt::mapping::parse(size_t(st.st_size), [fd](char* buf, size_t cap) -> ssize_t {
        size_t got = 0;
        while (got < cap) {
            ssize_t n = read(fd, buf + got, cap - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += size_t(n);
        }
        return ssize_t(got);
    });
    close(fd);
    return root;
}

XmlNode* xmlnode_load_buffer(const char* data, size_t size)
{
    if (!data && size)
        return nullptr;
    size_t offset = 0;
    return vt::mapping::parse(size, [&](char* buf, size_t cap) -> ssize_t {
        size_t n = size - offset < cap ? size - offset : cap;
        if (n)
            memcpy(buf, data + offset, n);
        offset += n;
        return ssize_t(n);
    });
}

const char* xmlnode_get_attribute_value(const XmlNode* element, const char* name)
{
    if (!element || !name)
        return nullptr;
    for (const char** a = element->attributes; a[0]; a += 2)
        if (strcmp(a[0], name) == 0)
            return a[1];
    return nullptr;
}

const char* xmlnode_get_name(const XmlNode* element)
{
    return element ? element->name : nullptr;
}

const XmlNode* xmlnode_get_first_child(const XmlNode* element)
{
    return element ? element->first_child : nullptr;
}

const XmlNode* xmlnode_get_next_sibling(const XmlNode* element)
{
    return element ? element->next : nullptr;
}

void xmlnode_free_tree(XmlNode* root)
{
    if (root && root->document)
        delete root->document;
}
