// The string cache: one GStringChunk of 128-byte blocks in which every text of the mapping model
// is interned, so that a text met a thousand times in the mapping files is stored once. Interned
// texts are never released one by one; strcache_destroy drops them all in one step.
#include "mapping/internal.h"

namespace {

constexpr gsize kBlockSize = 128;
GStringChunk* chunk = nullptr;

} // namespace

extern "C" {

void strcache_init(void)
{
    // A fresh store, whatever came before: the previous tree (if any) has been released with
    // mappingdata_free, which destroyed it.
    chunk = g_string_chunk_new(kBlockSize);
}

const char* strcache_dup(const char* s)
{
    if (!s)
        return nullptr;
    if (!chunk)
        strcache_init(); // used before mappingdata_new: keep going rather than crash
    return g_string_chunk_insert_const(chunk, s);
}

void strcache_destroy(void)
{
    if (chunk)
        g_string_chunk_free(chunk);
    chunk = nullptr;
}

} // extern "C"

bool vt::mapping::strcache_exists()
{
    return chunk != nullptr;
}
