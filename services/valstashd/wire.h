// The cache socket's byte forms as the service reads and writes them: every integer is 32-bit
// little-endian; a message is [total length][type][payload], a request payload is a sequence of
// items [length][tag][data], a value is a block [size][type string, NUL][serialised data].
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsd {

inline constexpr uint32_t kMaxMessage = 4u << 20; // larger requests are a framing fault

enum MsgType : uint32_t {
    kGetProperty = 1,
    kSetProperty = 2,
    kGetEntry = 3,
    kSetEntry = 4,
    kListConfigurations = 5,
    kAddConfiguration = 6,
    kRemoveConfiguration = 7,
    kSync = 8,
    kError = 9,
};

enum Tag : uint32_t {
    kTagProperty = 0,
    kTagPropertyValue = 1,
    kTagService = 2,
    kTagObject = 3,
    kTagInterface = 4,
    kTagListMethod = 5,
    kTagSyncService = 6,
    kTagSyncObject = 7,
    kTagSyncInterface = 8,
    kTagSyncMethod = 9,
    kTagGetMethod = 10,
    kTagSetMethod = 11,
    kTagAddMethod = 12,
    kTagRemoveMethod = 13,
    kTagConfigurationsMethod = 14,
    kTagInstance = 15,
    kTagEntry = 16,
    kTagEntryValue = 17,
    kTagCacheable = 18,
    kTagCount = 19,
};

uint32_t get_le32(const uint8_t* p);
void put_le32(std::string& out, uint32_t v);

// Result of looking at the start of a receive buffer.
enum class FrameStatus { Incomplete, Complete, Malformed };
// A whole message is at the start of buf: its length in *total. Malformed: the declared length
// is below 8 or above kMaxMessage.
FrameStatus frame_status(std::string_view buf, size_t* total);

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

// A new GVariant from a value block, or nullptr when the block is not exact: size field, NUL of
// the type string, block length S + T + 5, a valid definite type, data in normal form.
GVariant* parse_value_block(std::string_view block);
std::string value_block(GVariant* value);

// Replies.
std::string reply_empty(uint32_t type);
std::string reply_value(uint32_t type, GVariant* value);        // takes a floating reference
std::string reply_text(uint32_t type, const std::string& text); // an "ay" with the text and NUL
std::string reply_error(int32_t code, const std::string& message);

} // namespace vsd
