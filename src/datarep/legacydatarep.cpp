// The data tree: nodes that are empty, scalars, insertion-ordered lists or insertion-ordered
// string-keyed hashes, with the operations that build, walk, copy, print and release them.
//
// Lists and hashes are singly linked chains that own their values (and, for a hash, its key
// copies). Each container also remembers the entry its last walk step handed out, so a caller
// who walks with "give me the one after this value" is answered from there instead of from the
// head; a list also keeps its tail for appends. Results are the same as a walk from the head:
// the remembered entry is only used when its value is the very node asked about, and any entry
// that leaves the chain is forgotten first. Misuse of the list operations and running out of
// memory for a node or an entry end the process through fatald.

#include "datarep/chain.h"

#include <vantrel/datarep.h>
#include <vantrel/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Nodes move through a fixed life here: created as DATA_NONE, given one kind by an initialize
// call, then filled, and at last released together with everything below them. An initialize call
// refuses a node that already has a kind, so changing kind means starting from a fresh node, as
// legacy_drep_resetData does. Containers take over the nodes stored in them and lookups hand out
// borrowed pointers into the tree, while custom scalars are read and written as text through the
// scalar_ functions. Walk steps write the remembered entry into the container, so even a walk that
// only reads changes the tree's memory.
constexpr const char* kModule = "legacydatarep";

// Indentation of legacy_drep_recursivePrintData, shared by the whole process.
int printIndent = 0;

// NULL counts as a mismatch, so callers test the node and its kind in one call.
bool is_scalar_of(const Data* node, int kind)
{
    return node != nullptr && node->kind == DATA_SCALAR && node->content.scalar.kind == kind;
}

// Does not unlink the entry: the caller must already have taken it out of the chain, or have saved
// its next pointer.
void free_hash_entry(HashEntry* e)
{
    legacy_drep_recursiveClearData(e->value);
    std::free(e->key);
    std::free(e);
}

// The walk step of a list or a hash (Chain is its content.list or content.hash): the entry after
// the one holding previous (the first entry when previous is NULL), found from the remembered
// entry when that holds previous and from the head otherwise; NULL at the end or when no entry
// holds previous. The entry found is remembered for the next step.
template <typename Chain> auto* step_after(Chain& chain, const Data* previous)
{
    decltype(chain.first) next;
    if (previous == nullptr) {
        next = chain.first;
    } else if (chain.lastVisited != nullptr && chain.lastVisited->value == previous) {
        // In a chain A, B, C the step after NULL remembers A, so the step after A reads B straight
        // from that entry, and a full walk costs one move per entry.
        next = chain.lastVisited->next;
    } else {
        auto* e = chain.first;
        // Compares addresses only and never reads through previous, so a pointer that is no longer
        // in the chain just leads to NULL.
        while (e != nullptr && e->value != previous)
            e = e->next;
        next = e != nullptr ? e->next : nullptr;
    }
    // The remembered entry is left alone when there is nothing to return, so asking again after
    // the last value is still answered without a search.
    if (next == nullptr)
        return next;
    // A walk asks for the entry after this one next.
    __builtin_prefetch(next->next);
    chain.lastVisited = next;
    return next;
}

void print_indent(int n)
{
    for (int i = 0; i < n; ++i)
        std::putchar(' ');
}

} // namespace

// Does not look for an existing entry with the same key; legacy_drep_setHashValue and the
// decoder's HashFiller both search before they call it.
HashEntry* vt::datarep::append_hash_entry(Data* hash, HashEntry* last, char* key, Data* value)
{
    HashEntry* entry = static_cast<HashEntry*>(std::malloc(sizeof(HashEntry)));
    if (entry == nullptr)
        fatald(kModule, "Out of memory when allocating hash value!");
    entry->key = key;
    entry->value = value;
    entry->next = nullptr;
    // NULL overwrites the head of the chain, so it is right only for an empty hash. Otherwise last
    // must be the final entry, because its next link is replaced and anything behind it would be
    // lost.
    if (last == nullptr)
        hash->content.hash.first = entry;
    else
        last->next = entry;
    return entry;
}

extern "C" {

Data* legacy_drep_createData(void)
{
    // Zeroed memory matters: the content pointers start as NULL. The process ends on failure, so
    // callers use the result without a check.
    Data* node = static_cast<Data*>(std::calloc(1, sizeof(Data)));
    if (node == nullptr)
        fatald(kModule, "Out of memory in legacy_drep_createData!");
    node->kind = DATA_NONE;
    node->typeName = "NONE";
    return node;
}

// A wrong node gives -1 here, whereas legacy_drep_initializeList ends the process for the same
// mistake.
int legacy_drep_initializeHash(Data* node)
{
    if (node == nullptr || node->kind != DATA_NONE)
        return -1;
    // Leaves an empty chain and no remembered entry, the state step_after and the append code
    // start from.
    std::memset(&node->content, 0, sizeof node->content);
    node->kind = DATA_HASH;
    node->typeName = "HASH";
    return 0;
}

int legacy_drep_initializeList(Data* node)
{
    if (node == nullptr || node->kind != DATA_NONE)
        fatald(kModule, "legacy_drep_initializeList: Datatype was not DATA_NONE!");
    std::memset(&node->content, 0, sizeof node->content);
    node->kind = DATA_LIST;
    node->typeName = "LIST";
    return 0;
}

int legacy_drep_initializeScalar(Data* node, int scalarKind, const char* customTypeName)
{
    if (node == nullptr || node->kind != DATA_NONE)
        return -1;
    if (scalarKind != SCALAR_INT && scalarKind != SCALAR_STRING && scalarKind != SCALAR_CUSTOM)
        fatald(kModule, "Strange kind of scalar!");
    Scalar& s = node->content.scalar;
    // The kind must be set after this, since s lies inside the content being cleared.
    std::memset(&node->content, 0, sizeof node->content);
    s.kind = scalarKind;
    if (scalarKind == SCALAR_CUSTOM) {
        // Starts as a failure, so success has to be reported explicitly by the call.
        int status = -1;
        scalar_initByTypename(&s, customTypeName, &status);
        if (status != 0) {
            // Whatever a failed init left behind is released; the node stays empty.
            std::free(s.data);
            // Removes the pointer just freed and the SCALAR_CUSTOM mark, so nothing later can
            // reach the old storage.
            std::memset(&node->content, 0, sizeof node->content);
            return -1;
        }
        node->typeName = scalar_getName(&s);
    } else {
        node->typeName = scalarKind == SCALAR_INT ? "INT" : "STRING";
    }
    // Set last, so that a failed custom type leaves the node DATA_NONE: it can be initialized
    // again, and releasing it does not call scalar_destroy.
    node->kind = DATA_SCALAR;
    node->customFlag = 0;
    return 0;
}

int legacy_drep_assignInt(Data* node, int value)
{
    if (!is_scalar_of(node, SCALAR_INT))
        return -1;
    // The number is kept in the pointer field itself, with no block behind it. That is why
    // legacy_drep_recursiveClearData must not free the data of an integer scalar.
    node->content.scalar.data = reinterpret_cast<void*>(static_cast<intptr_t>(value));
    return 0;
}

// A result of 0 is ambiguous: it is a stored zero, a value never assigned, or a node that is no
// integer scalar.
int legacy_drep_getInt(const Data* node)
{
    if (!is_scalar_of(node, SCALAR_INT))
        return 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(node->content.scalar.data));
}

int legacy_drep_assignString(Data* node, const char* text)
{
    if (!is_scalar_of(node, SCALAR_STRING) || text == nullptr)
        return -1;
    Scalar& s = node->content.scalar;
    // The NUL is counted, so "abc" gives a stored size of 4.
    const size_t n = std::strlen(text) + 1;
    // A new block first: the text may be the node's own string.
    char* copy = static_cast<char*>(std::malloc(n));
    // The old string is dropped on failure too, so legacy_drep_getString then returns NULL and not
    // the earlier text.
    if (copy == nullptr) {
        std::free(s.data);
        s.data = nullptr;
        s.size = 0;
        return -1;
    }
    std::memcpy(copy, text, n);
    std::free(s.data);
    s.data = copy;
    s.size = static_cast<uint32_t>(n);
    return 0;
}

// The pointer belongs to the node and ends with the next legacy_drep_assignString or the node's
// release. It is NULL for a string scalar that has no text yet.
const char* legacy_drep_getString(const Data* node)
{
    if (!is_scalar_of(node, SCALAR_STRING))
        return nullptr;
    return static_cast<const char*>(node->content.scalar.data);
}

// A node that is no scalar gives -1, but an integer or string scalar ends the process.
int legacy_drep_assignStringToCustom(Data* node, const char* text, const char* flag)
{
    if (node == nullptr || node->kind != DATA_SCALAR)
        return -1;
    if (node->content.scalar.kind != SCALAR_CUSTOM)
        fatald(kModule, "Scalar was not a custom!");
    int status = -1;
    scalar_strSet(&node->content.scalar, text, &status);
    if (status != 0)
        return -1;
    // Reached only once the text was accepted, so a refused text leaves the earlier flag in place.
    if (flag != nullptr)
        node->customFlag = *flag;
    return 0;
}

// The text is the caller's to free, as legacy_drep_copyData and the encoder do.
char* legacy_drep_getStringFromCustom(const Data* node, char* flag)
{
    if (node == nullptr || node->kind != DATA_SCALAR)
        return nullptr;
    if (node->content.scalar.kind != SCALAR_CUSTOM)
        fatald(kModule, "Scalar was not a custom!");
    int status = -1;
    // The scalar operations take the storage by address but do not change it when reading.
    char* text = scalar_strGet(const_cast<Scalar*>(&node->content.scalar), &status);
    // A custom scalar that cannot give a text ends the process here, so a caller that must survive
    // such a value has to call scalar_strGet itself, as the printer does.
    if (status != 0 || text == nullptr)
        fatald(kModule, "Failed to get string from custom.");
    if (flag != nullptr)
        *flag = node->customFlag;
    return text;
}

int legacy_drep_getStringFromCustomToBuf(const Data* node, char* buffer, int size)
{
    if (node == nullptr || node->kind != DATA_SCALAR)
        return -1;
    if (node->content.scalar.kind != SCALAR_CUSTOM)
        fatald(kModule, "Scalar was not a custom!");
    int status = -1;
    // Goes in as the buffer's size; what the call leaves in it is the return value.
    int length = size;
    scalar_strBufGet(const_cast<Scalar*>(&node->content.scalar), &status, buffer, &length);
    // This one status is passed on to the caller; any other failure ends the process.
    if (status == -2)
        return -2;
    if (status != 0)
        fatald(kModule, "Failed to get string from custom.");
    return length;
}

// Takes ownership of value only on success. After a NULL return the caller still owns it and must
// release it, as legacy_drep_copyData does.
Data* legacy_drep_setHashValue(Data* hash, Data* value, const char* key)
{
    if (hash == nullptr || hash->kind != DATA_HASH || value == nullptr || key == nullptr)
        return nullptr;
    // A hash keeps no tail pointer, so the search for the key also finds the entry to append
    // after. Each new key therefore costs a pass over the whole chain.
    HashEntry* last = nullptr;
    for (HashEntry* e = hash->content.hash.first; e != nullptr; e = e->next) {
        if (std::strcmp(e->key, key) == 0) {
            // Storing the node the entry already holds changes nothing (clearing it first would
            // leave the entry with a released node).
            if (e->value != value) {
                legacy_drep_recursiveClearData(e->value);
                // The entry keeps its place and its key block, so the insertion order and the
                // remembered entry stay valid.
                e->value = value;
            }
            return value;
        }
        last = e;
    }
    const size_t n = std::strlen(key) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy == nullptr) {
        logerr(kModule, "Memory allocation failed in %s.", "legacy_drep_setHashValue");
        return nullptr;
    }
    std::memcpy(copy, key, n);
    vt::datarep::append_hash_entry(hash, last, copy, value);
    return value;
}

// A missing hash or key gives NULL, but a node of another kind ends the process. The value found
// stays owned by the hash.
Data* legacy_drep_getHashValue(Data* hash, const char* key)
{
    if (hash == nullptr || key == nullptr)
        return nullptr;
    if (hash->kind != DATA_HASH)
        fatald(kModule, "Not hash in legacy_drep_getHashValue!");
    for (HashEntry* e = hash->content.hash.first; e != nullptr; e = e->next)
        if (std::strcmp(e->key, key) == 0)
            return e->value;
    return nullptr;
}

// The position is the previous value's address, so that value must still be in the hash. To delete
// during a walk, fetch the next value first: once the previous one is gone its successor can't be
// found.
Data* legacy_drep_getNextToInHash(Data* hash, const Data* previous, const char** key)
{
    if (hash == nullptr || hash->kind != DATA_HASH)
        fatald(kModule, "legacy_drep_getNextToInHash: Datatype was not DATA_HASH!");
    HashEntry* next = step_after(hash->content.hash, previous);
    if (next == nullptr)
        return nullptr;
    // The key is the entry's own copy, valid until the entry is deleted. At the end of the walk
    // *key is not written.
    if (key != nullptr)
        *key = next->key;
    return next->value;
}

// Returns 0 whether or not the key was there.
int legacy_drep_deleteHashValue(Data* hash, const char* key)
{
    if (hash == nullptr || hash->kind != DATA_HASH)
        return -1;
    if (key == nullptr)
        return 0;
    auto& h = hash->content.hash;
    // Points at the link that leads to the current entry, so the first entry needs no special
    // case. Deleting b from a, b, c writes c into a's next; deleting a writes b into first.
    HashEntry** link = &h.first;
    for (HashEntry* e = *link; e != nullptr; link = &e->next, e = *link) {
        if (std::strcmp(e->key, key) == 0) {
            *link = e->next;
            // Must come before the entry is freed, or the next step_after would read released
            // memory.
            if (h.lastVisited == e)
                h.lastVisited = nullptr;
            free_hash_entry(e);
            // Leaving the loop here is required, as its step would read the next pointer of the
            // freed entry.
            break;
        }
    }
    return 0;
}

// The list takes over value from here on; the same node must not be stored elsewhere or released
// by the caller.
int legacy_drep_addToList(Data* list, Data* value)
{
    if (list == nullptr || list->kind != DATA_LIST)
        fatald(kModule, "legacy_drep_addToList: Datatype was not DATA_LIST!");
    ListEntry* entry = static_cast<ListEntry*>(std::malloc(sizeof(ListEntry)));
    if (entry == nullptr)
        fatald(kModule, "legacy_drep_addToList: Out of memory!");
    entry->value = value;
    entry->next = nullptr;
    auto& l = list->content.list;
    if (l.first == nullptr) {
        l.first = entry;
    } else {
        ListEntry* tail = l.last;
        // A list with entries but no remembered tail is still handled: the tail is searched for
        // once and then remembered below.
        if (tail == nullptr)
            for (tail = l.first; tail->next != nullptr; tail = tail->next) {
            }
        tail->next = entry;
    }
    l.last = entry;
    return 0;
}

Data* legacy_drep_getFirstOfList(Data* list)
{
    if (list == nullptr || list->kind != DATA_LIST)
        fatald(kModule, "legacy_drep_getFirstOfList: Datatype was not DATA_LIST!");
    ListEntry* first = list->content.list.first;
    if (first == nullptr)
        return nullptr;
    // Makes the usual following call, legacy_drep_getNextToInList with this value, start from
    // here.
    list->content.list.lastVisited = first;
    return first->value;
}

Data* legacy_drep_getNextToInList(Data* list, const Data* previous)
{
    if (list == nullptr || list->kind != DATA_LIST)
        fatald(kModule, "legacy_drep_getNextToInList: Datatype was not DATA_LIST!");
    ListEntry* next = step_after(list->content.list, previous);
    return next != nullptr ? next->value : nullptr;
}

// Finds the item by address and releases it with its whole subtree, so the caller's pointer is
// dead afterwards. An item not in the list changes nothing and also gives 0.
int legacy_drep_deleteListItem(Data* list, Data* item)
{
    if (list == nullptr || list->kind != DATA_LIST)
        fatald(kModule, "legacy_drep_deleteListItem: Datatype was not DATA_LIST!");
    auto& l = list->content.list;
    ListEntry* before = nullptr;
    for (ListEntry* e = l.first; e != nullptr; before = e, e = e->next) {
        if (e->value != item)
            continue;
        if (before == nullptr)
            l.first = e->next;
        else
            before->next = e->next;
        // Deleting C from A, B, C moves the tail back to B. Deleting the sole entry sets it to
        // NULL along with first, and the next append starts afresh.
        if (l.last == e)
            l.last = before;
        if (l.lastVisited == e)
            l.lastVisited = nullptr;
        legacy_drep_recursiveClearData(e->value);
        std::free(e);
        break;
    }
    return 0;
}

// Does not detach the node from a container that holds it; a stored node has to go through the
// container's delete function. Recursion goes as deep as the tree is nested.
void legacy_drep_recursiveClearData(Data* node)
{
    if (node == nullptr)
        return;
    if (node->kind == DATA_LIST) {
        ListEntry* e = node->content.list.first;
        while (e != nullptr) {
            // Saved first, because the entry is gone by the time the loop moves on.
            ListEntry* next = e->next;
            legacy_drep_recursiveClearData(e->value);
            std::free(e);
            e = next;
        }
    } else if (node->kind == DATA_HASH) {
        HashEntry* e = node->content.hash.first;
        while (e != nullptr) {
            HashEntry* next = e->next;
            free_hash_entry(e);
            e = next;
        }
    } else if (node->kind == DATA_SCALAR) {
        Scalar& s = node->content.scalar;
        // Only these two kinds own storage behind data.
        if (s.kind == SCALAR_STRING)
            std::free(s.data);
        else if (s.kind == SCALAR_CUSTOM)
            scalar_destroy(&s);
    }
    std::free(node);
}

void legacy_drep_resetData(Data** handle)
{
    if (handle == nullptr)
        return;
    // Other pointers to the old tree are dead after this. A handle holding NULL works too and
    // simply receives an empty node.
    legacy_drep_recursiveClearData(*handle);
    *handle = legacy_drep_createData();
}

// Copies the full subtree, in order, without the remembered walk position. Integer and string
// scalars are not supported: one anywhere in the tree ends the process.
Data* legacy_drep_copyData(const Data* node)
{
    if (node == nullptr)
        return nullptr;
    Data* copy = legacy_drep_createData();
    switch (node->kind) {
    case DATA_NONE:
        return copy;
    case DATA_LIST:
        if (legacy_drep_initializeList(copy) != 0)
            fatald(kModule, "Couldn't initialize list in help_copyList!");
        for (const ListEntry* e = node->content.list.first; e != nullptr; e = e->next)
            legacy_drep_addToList(copy, legacy_drep_copyData(e->value));
        return copy;
    case DATA_HASH:
        if (legacy_drep_initializeHash(copy) != 0)
            fatald(kModule, "Couldn't initialize hash in help_copyHash!");
        for (const HashEntry* e = node->content.hash.first; e != nullptr; e = e->next) {
            Data* value = legacy_drep_copyData(e->value);
            // NULL means the copy did not take the value, so it is released here.
            if (legacy_drep_setHashValue(copy, value, e->key) == nullptr)
                legacy_drep_recursiveClearData(value);
        }
        return copy;
    case DATA_SCALAR: {
        if (node->content.scalar.kind != SCALAR_CUSTOM)
            fatald(kModule, "Only SCALAR_CUSTOM supported in help_copyScalar!");
        // The copy is rebuilt from type name and text, not from the raw storage, so the two nodes
        // share no value block.
        if (legacy_drep_initializeScalar(copy, SCALAR_CUSTOM, legacy_drep_getDatatypeName(node)) !=
            0)
            fatald(kModule, "Couldn't initialize scalar in help_copyScalar!");
        char flag = 0;
        char* text = legacy_drep_getStringFromCustom(node, &flag);
        legacy_drep_assignStringToCustom(copy, text, &flag);
        std::free(text);
        return copy;
    }
    default:
        fatald(kModule, "Corrupt data in legacy_drep_copyData!");
    }
}

void legacy_drep_recursivePrintData(const Data* node)
{
    if (node == nullptr)
        return;
    switch (node->kind) {
    case DATA_SCALAR: {
        print_indent(printIndent);
        std::fputs("DATA_SCALAR->", stdout);
        const Scalar& s = node->content.scalar;
        if (s.kind == SCALAR_STRING) {
            const char* text = static_cast<const char*>(s.data);
            std::printf("SCALAR_STRING: '%s'", text != nullptr ? text : "");
        } else if (s.kind == SCALAR_CUSTOM) {
            int status = -1;
            // Called directly because legacy_drep_getStringFromCustom would end the process for a
            // value without text.
            char* text = scalar_strGet(const_cast<Scalar*>(&s), &status);
            // A value without a text form (an "ipaddr" never assigned) is shown as such.
            std::printf("SCALAR_CUSTOM: %s", status == 0 && text != nullptr ? text : "(no value)");
            std::free(text);
        } else if (s.kind == SCALAR_INT) {
            std::printf("SCALAR_INT: %d", legacy_drep_getInt(node));
        } else {
            std::fputs("SCALAR_NONE", stdout);
        }
        std::putchar('\n');
        break;
    }
    case DATA_LIST:
        print_indent(printIndent);
        std::fputs("DATA_LIST:\n", stdout);
        // Each raise of the shared indent is undone after the children, so siblings line up and
        // the next print starts at the same column.
        printIndent += 2;
        for (const ListEntry* e = node->content.list.first; e != nullptr; e = e->next)
            legacy_drep_recursivePrintData(e->value);
        printIndent -= 2;
        break;
    case DATA_HASH:
        print_indent(printIndent);
        std::fputs("DATA_HASH:\n", stdout);
        for (const HashEntry* e = node->content.hash.first; e != nullptr; e = e->next) {
            // With the hash at column 0, its keys stand at column 2 and their values at column 4.
            print_indent(printIndent + 2);
            std::printf("key: '%s'\n", e->key);
            printIndent += 4;
            legacy_drep_recursivePrintData(e->value);
            printIndent -= 4;
            std::putchar('\n');
        }
        break;
    default:
        print_indent(printIndent);
        std::fputs("DATA_NONE\n", stdout);
        break;
    }
}

// The name is the node's, not a copy to free. For a custom scalar it is also the name the encoder
// writes into the element.
const char* legacy_drep_getDatatypeName(const Data* node)
{
    return node != nullptr ? node->typeName : nullptr;
}

} // extern "C"
