// Reply interpretation, value blocks and request items of the cache client.
//
// The byte forms are the shared codec's (cache/wire.h); what is the client's own is here: a
// value block or reply from the service that is not usable becomes a level-256 log message or a
// GError of the "LegacyError" domain, in the words the client has always used.
#include "cache/valstash_internal.h"

#include "support/support.h"

#include <cstring>

namespace wire = vt::cache;

namespace {

// Not vt::log_at: the level 256 is outside the range of GLogLevelFlags' enumerators, and passing
// it through a parameter of that type is undefined (clang's enum sanitizer reports it). It goes
// to g_logv as the constant it is.
void log_framing(const char* format, ...) G_GNUC_PRINTF(1, 2);
void log_framing(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    g_logv(nullptr, kValstashLogLevel, format, ap);
    va_end(ap);
}

// The framing faults of a value block are logged; a block that is well framed but names no
// type GLib can make a value of is refused without a word.
void log_block_fault(wire::BlockFault fault, const wire::BlockView& b, gsize length)
{
    switch (fault) {
    case wire::BlockFault::NoSize:
        log_framing("%sToo short data for variant", "");
        break;
    case wire::BlockFault::NoTypeEnd:
        log_framing("%sFailed to parse variant data", "");
        break;
    case wire::BlockFault::BadLength:
        log_framing("%svariant_length: %d, data_length: %d, bufp - data: %d", "",
                    static_cast<int>(b.size), static_cast<int>(length),
                    static_cast<int>(b.type_length + wire::kBlockOverhead));
        log_framing("%sBad length of variant", "");
        break;
    case wire::BlockFault::BadType:
    case wire::BlockFault::None:
        break;
    }
}

void fail_literal(GError** error, const char* message)
{
    g_set_error_literal(error, valstash_error_domain(), wire::kErrClient, message);
}

int parse_value_reply(guint32 type, const wire::Reader& r, GVariant** value, GError** error)
{
    GVariant* v = valstash_parse_variant(r.rest(), r.remaining());
    if (!v) {
        g_set_error(error, valstash_error_domain(), wire::kErrClient,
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

// Always 0: the reply's error, or the client's own when the reply carries none it can read.
int parse_error_reply(const wire::Reader& r, GError** error)
{
    if (r.remaining() == 0) {
        fail_literal(error, "Error reply from the configuration cache carries no error");
        return 0;
    }
    vt::VariantPtr v(valstash_parse_variant(r.rest(), r.remaining()));
    gint32 code = 0;
    const char* message = nullptr;
    if (!v || !wire::error_of(v.get(), &code, &message)) {
        g_set_error(error, valstash_error_domain(), wire::kErrClient,
                    "Error reply from the configuration cache carries no error of type (is)%s%s",
                    v ? ", but " : "", v ? g_variant_get_type_string(v.get()) : "");
        return 0;
    }
    g_set_error_literal(error, valstash_error_domain(), code, message);
    return 0;
}

} // namespace

int valstash_parse_reply(const guint8* data, gsize length, GVariant** value, GError** error)
{
    if (value)
        *value = nullptr;
    wire::Reader r(data, length);
    guint32 type = 0;
    if (!r.u32(&type)) {
        fail_literal(error, "Didn't receive a full command from the configuration cache");
        return 0;
    }
    switch (wire::reply_kind(type)) {
    case wire::ReplyKind::Done:
        return 1;
    case wire::ReplyKind::Value:
        return parse_value_reply(type, r, value, error);
    case wire::ReplyKind::Error:
        return parse_error_reply(r, error);
    case wire::ReplyKind::Unknown:
        break;
    }
    g_set_error(error, valstash_error_domain(), wire::kErrClient,
                "Unknown reply type %u from the configuration cache", type);
    return 0;
}

GVariant* valstash_parse_variant(const guint8* data, gsize length)
{
    wire::BlockView block;
    const wire::BlockFault fault = wire::check_value_block(data, length, &block);
    if (fault != wire::BlockFault::None) {
        log_block_fault(fault, block, length);
        return nullptr;
    }
    return wire::new_value(block);
}

void valstash_serialize_items(GList* items, guint8** payload, guint32* length)
{
    size_t total = 0;
    for (GList* l = items; l; l = l->next)
        total += wire::kItemHeaderSize + static_cast<CacheItem*>(l->data)->length;
    guint8* block = static_cast<guint8*>(g_malloc(total));
    wire::Writer w(block, total);
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<CacheItem*>(l->data);
        wire::write_item(w, item->tag, item->bytes, item->length);
    }
    *payload = block;
    *length = static_cast<guint32>(total);
}

CacheItem* valstash_item_new_variant(GVariant* value, guint32 tag)
{
    auto* item = g_new(CacheItem, 1);
    item->tag = tag;
    item->length = static_cast<guint32>(wire::value_block_size(value));
    item->bytes = static_cast<guint8*>(g_malloc(item->length));
    wire::Writer w(item->bytes, item->length);
    wire::write_value_block(w, value);
    return item;
}

CacheItem* valstash_item_new_text(const char* text, guint32 tag)
{
    auto* item = g_new(CacheItem, 1);
    item->tag = tag;
    item->length = wire::text_item_length(text);
    item->bytes = static_cast<guint8*>(g_memdup2(text, item->length));
    return item;
}

CacheItem* valstash_item_new_int(gint32 value, guint32 tag)
{
    auto* item = g_new(CacheItem, 1);
    item->tag = tag;
    item->length = wire::kIntItemLength;
    item->bytes = static_cast<guint8*>(g_malloc(wire::kIntItemLength));
    wire::put_u32(item->bytes, static_cast<guint32>(value));
    return item;
}

void valstash_item_free(CacheItem* item)
{
    if (!item)
        return;
    g_free(item->bytes);
    g_free(item);
}
