// The write-only rule: a parameter whose "type" option holds "writeonly" followed by the end of
// the text or ':' ("writeonly", "string:writeonly", "writeonly:password") is never read back;
// every reader of it gets the mask instead of its value.
//
// Header only, no dependencies: the mapping layer masks for its callers, valstashd for peers
// other than root, vantrelclient recognises the mask in what it reads.
#pragma once

#include <cstring>

namespace vt::contract {

inline constexpr const char* kWriteOnlyMask = "*****";

// Whether a "type" option's text (nullptr: none) marks the parameter write-only.
inline bool is_writeonly_type(const char* type)
{
    static constexpr char kWord[] = "writeonly";
    const char* at = type ? std::strstr(type, kWord) : nullptr;
    if (!at)
        return false;
    const char next = at[sizeof kWord - 1];
    return next == '\0' || next == ':';
}

} // namespace vt::contract
