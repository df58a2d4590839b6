#include "wire.h"

#include <cstring>

namespace vsd {

uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(std::string& out, uint32_t v)
{
    char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
    out.append(b, 4);
}

static uint32_t le32_at(std::string_view s, size_t off)
{
    return get_le32(reinterpret_cast<const uint8_t*>(s.data() + off));
}

FrameStatus frame_status(std::string_view buf, size_t* total)
{
    if (buf.size() < 4)
        return FrameStatus::Incomplete;
    uint32_t n = le32_at(buf, 0);
    if (n < 8 || n > kMaxMessage)
        return FrameStatus::Malformed;
    if (buf.size() < n)
        return FrameStatus::Incomplete;
    *total = n;
    return FrameStatus::Complete;
}

bool parse_request(std::string_view message, Request* out)
{
    if (message.size() < 8)
        return false;
    *out = Request{};
    out->type = le32_at(message, 4);
    std::string_view rest = message.substr(8);
    while (!rest.empty()) {
        if (rest.size() < 8)
            return false;
        uint32_t len = le32_at(rest, 0);
        uint32_t tag = le32_at(rest, 4);
        if (len > rest.size() - 8)
            return false;
        if (tag < kTagCount) {
            out->items[tag].present = true;
            out->items[tag].data = rest.substr(8, len);
        }
        rest.remove_prefix(8 + size_t(len));
    }
    return true;
}

std::optional<std::string> Request::text(uint32_t tag) const
{
    const Item& it = items[tag];
    if (!it.present || it.data.empty() || it.data.back() != '\0')
        return std::nullopt;
    std::string_view body = it.data.substr(0, it.data.size() - 1);
    if (body.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(body);
}

std::optional<int32_t> Request::integer(uint32_t tag) const
{
    const Item& it = items[tag];
    if (!it.present || it.data.size() != 4)
        return std::nullopt;
    return int32_t(le32_at(it.data, 0));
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
    if (block.size() < 5)
        return nullptr;
    uint32_t size = le32_at(block, 0);
    size_t nul = block.find('\0', 4);
    if (nul == std::string_view::npos)
        return nullptr;
    size_t tlen = nul - 4;
    if (uint64_t(size) + tlen + 5 != block.size())
        return nullptr;
    std::string type(block.substr(4, tlen));
    if (!g_variant_type_string_is_valid(type.c_str()))
        return nullptr;
    const GVariantType* vt = reinterpret_cast<const GVariantType*>(type.c_str());
    if (!g_variant_type_is_definite(vt))
        return nullptr;
    GBytes* bytes = g_bytes_new(block.data() + nul + 1, size);
    GVariant* v = g_variant_new_from_bytes(vt, bytes, FALSE);
    g_bytes_unref(bytes);
    g_variant_ref_sink(v);
    if (!g_variant_is_normal_form(v)) {
        g_variant_unref(v);
        return nullptr;
    }
    return v;
}

std::string value_block(GVariant* value)
{
    std::string out;
    const char* type = g_variant_get_type_string(value);
    size_t size = g_variant_get_size(value);
    put_le32(out, uint32_t(size));
    out.append(type, std::strlen(type) + 1);
    const void* data = g_variant_get_data(value);
    if (size)
        out.append(static_cast<const char*>(data), size);
    return out;
}

static std::string message(uint32_t type, const std::string& payload)
{
    std::string out;
    put_le32(out, uint32_t(payload.size() + 8));
    put_le32(out, type);
    out += payload;
    return out;
}

std::string reply_empty(uint32_t type)
{
    return message(type, "");
}

std::string reply_value(uint32_t type, GVariant* value)
{
    g_variant_ref_sink(value);
    std::string out = message(type, value_block(value));
    g_variant_unref(value);
    return out;
}

std::string reply_text(uint32_t type, const std::string& text)
{
    return reply_value(type, g_variant_new_bytestring(text.c_str()));
}

std::string reply_error(int32_t code, const std::string& text)
{
    std::string valid = g_utf8_validate(text.data(), ssize_t(text.size()), nullptr)
                            ? text
                            : std::string("(message not valid UTF-8)");
    return reply_value(kError, g_variant_new("(is)", code, valid.c_str()));
}

} // namespace vsd
