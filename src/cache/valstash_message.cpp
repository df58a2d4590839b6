// Reply interpretation, value blocks and request items of the cache protocol.
//
// A value block is [S][type string, NUL][S bytes of GVariant serialised data]; it is the data of
// a value item and, without an item header, the value part of a reply. Blocks from the service
// are checked completely (lengths, the NUL, the type string) before a GVariant is made, and the
// GVariant is made untrusted, so GLib checks the serialised data itself as it is read.
#include "cache/valstash_internal.h"

#include <cstring>

namespace {

void log_framing(const char* format, ...) G_GNUC_PRINTF(1, 2);
void log_framing(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    g_logv(nullptr, kValstashLogLevel, format, ap);
    va_end(ap);
}

bool carries_value(guint32 type)
{
    return type == 1 || type == 3 || type == 5 || type == 6;
}

bool carries_nothing(guint32 type)
{
    return type == 2 || type == 4 || type == 7 || type == 8;
}

constexpr guint32 kReplyError = 9;

} // namespace

int valstash_parse_reply(const guint8* data, gsize length, GVariant** value, GError** error)
{
    if (value)
        *value = nullptr;
    vt::cache::Reader r(data, length);
    guint32 type = 0;
    if (!r.u32(&type)) {
        g_set_error_literal(error, valstash_error_domain(), kValstashClientError,
                            "Didn't receive a full command from the configuration cache");
        return 0;
    }
    if (carries_nothing(type))
        return 1;
    if (carries_value(type)) {
        GVariant* v = valstash_parse_variant(r.rest(), r.remaining());
        if (!v) {
            g_set_error(error, valstash_error_domain(), kValstashClientError,
                        "Reply of type %u from the configuration cache carries no readable value",
                        type);
            return 0;
        }
        if (value)
            *value = v;
        else
            g_variant_unref(v);
        return 1;
    }
    if (type == kReplyError && r.remaining() > 0) {
        GVariant* v = valstash_parse_variant(r.rest(), r.remaining());
        if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(is)"))) {
            g_set_error(
                error, valstash_error_domain(), kValstashClientError,
                "Error reply from the configuration cache carries no error of type (is)%s%s",
                v ? ", but " : "", v ? g_variant_get_type_string(v) : "");
            if (v)
                g_variant_unref(v);
            return 0;
        }
        gint32 code = 0;
        const char* message = nullptr;
        g_variant_get(v, "(i&s)", &code, &message);
        g_set_error_literal(error, valstash_error_domain(), code, message);
        g_variant_unref(v);
        return 0;
    }
    if (type == kReplyError)
        g_set_error_literal(error, valstash_error_domain(), kValstashClientError,
                            "Error reply from the configuration cache carries no error");
    else
        g_set_error(error, valstash_error_domain(), kValstashClientError,
                    "Unknown reply type %u from the configuration cache", type);
    return 0;
}

GVariant* valstash_parse_variant(const guint8* data, gsize length)
{
    vt::cache::Reader r(data, length);
    guint32 size = 0;
    if (!r.u32(&size)) {
        log_framing("%sToo short data for variant", "");
        return nullptr;
    }
    const char* type = reinterpret_cast<const char*>(r.rest());
    const void* nul = memchr(type, '\0', r.remaining());
    if (!nul) {
        log_framing("%sFailed to parse variant data", "");
        return nullptr;
    }
    const size_t type_length = static_cast<const char*>(nul) - type;
    const uint64_t expected = uint64_t(size) + type_length + 5;
    if (expected != length) {
        log_framing("%svariant_length: %d, data_length: %d, bufp - data: %d", "",
                    static_cast<int>(size), static_cast<int>(length),
                    static_cast<int>(type_length + 5));
        log_framing("%sBad length of variant", "");
        return nullptr;
    }
    // Not a GVariant type, or one that names no single type ("r", "*", "a?"): the block is well
    // framed but holds no value GLib could read.
    if (!g_variant_type_string_is_valid(type))
        return nullptr;
    GVariantType* vtype = g_variant_type_new(type);
    if (!g_variant_type_is_definite(vtype)) {
        g_variant_type_free(vtype);
        return nullptr;
    }
    const guint8* bytes = data + type_length + 5;
    gpointer copy = g_memdup2(bytes, size);
    GVariant* v = g_variant_new_from_data(vtype, copy, size, FALSE, g_free, copy);
    g_variant_type_free(vtype);
    return g_variant_ref_sink(v);
}

void valstash_serialize_items(GList* items, guint8** payload, guint32* length)
{
    size_t total = 0;
    for (GList* l = items; l; l = l->next)
        total += 8 + static_cast<CacheItem*>(l->data)->length;
    guint8* block = static_cast<guint8*>(g_malloc(total));
    vt::cache::Writer w(block, total);
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<CacheItem*>(l->data);
        w.u32(item->length);
        w.u32(item->tag);
        w.bytes(item->bytes, item->length);
    }
    *payload = block;
    *length = static_cast<guint32>(total);
}

CacheItem* valstash_item_new_variant(GVariant* value, guint32 tag)
{
    const char* type = g_variant_get_type_string(value);
    const size_t type_length = strlen(type);
    const gsize size = g_variant_get_size(value);
    auto* item = g_new(CacheItem, 1);
    item->tag = tag;
    item->length = static_cast<guint32>(size + type_length + 5);
    item->bytes = static_cast<guint8*>(g_malloc(item->length));
    vt::cache::Writer w(item->bytes, item->length);
    w.u32(static_cast<guint32>(size));
    w.bytes(type, type_length + 1);
    w.bytes(g_variant_get_data(value), size);
    return item;
}

CacheItem* valstash_item_new_text(const char* text, guint32 tag)
{
    auto* item = g_new(CacheItem, 1);
    item->tag = tag;
    item->length = static_cast<guint32>(strlen(text) + 1);
    item->bytes = static_cast<guint8*>(g_memdup2(text, item->length));
    return item;
}

CacheItem* valstash_item_new_int(gint32 value, guint32 tag)
{
    auto* item = g_new(CacheItem, 1);
    item->tag = tag;
    item->length = 4;
    item->bytes = static_cast<guint8*>(g_malloc(4));
    vt::cache::put_u32(item->bytes, static_cast<guint32>(value));
    return item;
}

void valstash_item_free(CacheItem* item)
{
    if (!item)
        return;
    g_free(item->bytes);
    g_free(item);
}
