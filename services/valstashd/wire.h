// The cache socket as valstashd reads it. The byte forms are the shared codec's
// (src/cache/wire.h), named here for the service's sources; what is the service's own is the
// request with one slot per tag and its stricter reading of a value.
#pragma once

#include "cache/wire.h"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsd {

using enum vt::cache::MsgType;
using enum vt::cache::Tag;
using enum vt::cache::ErrorCode;
using vt::cache::frame_status;
using vt::cache::FrameStatus;
using vt::cache::get_u32;
using vt::cache::kMaxMessage;
using vt::cache::reply_empty;
using vt::cache::reply_error;
using vt::cache::reply_text;
using vt::cache::reply_value;
using vt::cache::value_block;

struct Item {
    bool present = false;
    std::string_view data;
};

// A request split into its items, one slot per tag (a repeated tag: the last one counts).
struct Request {
    uint32_t type = 0;
    Item items[kTagCount];

    // A text item: its data must end with its only NUL.
    std::optional<std::string> text(uint32_t tag) const;
    std::optional<int32_t> integer(uint32_t tag) const;
    // A value item: a new GVariant (full reference), or nullptr when absent or not a valid block.
    GVariant* value(uint32_t tag) const;
};

// Splits a whole message. False for a payload whose items overrun it (a framing fault).
// Items with unknown tags are skipped.
bool parse_request(std::string_view message, Request* out);

// A new GVariant from a value block, or nullptr when the block is not exact (the codec's
// checks), its type is not one D-Bus can carry, or its data is not in normal form: the value is
// sent on over D-Bus as it is, so a value GLib would have to repair on reading is refused
// instead.
GVariant* parse_value_block(std::string_view block);

} // namespace vsd
