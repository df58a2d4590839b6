// The requests of the cache socket as valstashd takes them apart.
#include "wire.h"

namespace vsd {

namespace wire = vt::cache;

bool parse_request(std::string_view message, Request* out)
{
    // Shorter than a header means the type field cannot be read, so *out is left untouched; later
    // failures can leave it partly filled.
    if (message.size() < wire::kHeaderSize)
        return false;
    *out = Request{};
    out->type = get_u32(message, wire::kLengthSize);
    // Each stored view points into message, so a Request is usable only while those bytes live.
    // The tag test keeps the write inside items.
    return wire::for_each_item(message.substr(wire::kHeaderSize),
                               [out](uint32_t tag, std::string_view data) {
                                   if (tag < kTagCount)
                                       out->items[tag] = Item{true, data};
                               });
}

// The tag indexes items directly and must be below kTagCount. Absent and badly formed items both
// come back as nullopt.
std::optional<std::string> Request::text(uint32_t tag) const
{
    const Item& it = items[tag];
    if (!it.present)
        return std::nullopt;
    std::optional<std::string_view> text = wire::item_text(it.data);
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

std::optional<int32_t> Request::integer(uint32_t tag) const
{
    const Item& it = items[tag];
    if (!it.present)
        return std::nullopt;
    return wire::item_integer(it.data);
}

GVariant* Request::value(uint32_t tag) const
{
    const Item& it = items[tag];
    if (!it.present)
        return nullptr;
    return parse_value_block(it.data);
}

GVariant* parse_value_block(std::string_view block)
{
    wire::BlockView view;
    if (wire::check_value_block(reinterpret_cast<const guint8*>(block.data()), block.size(),
                                &view) != wire::BlockFault::None)
        return nullptr;
    GVariant* v = wire::new_value(view);
    if (!g_variant_is_normal_form(v)) {
        // The reference from new_value is dropped here because the caller gets only nullptr.
        g_variant_unref(v);
        return nullptr;
    }
    return v;
}

} // namespace vsd
