// Dotted names as the store keeps them, and what of a name or an option the protocol can carry.
// Shared by the structure (store.cpp), the definitions reader (definitions.cpp) and the state file
// (state_file.cpp).
#pragma once

#include <string>
#include <string_view>

namespace vtd {

// ASCII lower case: the store's keys.
std::string lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);

// "a.b.c": "c" and "a.b"; a name without a dot is its own last component and has no parent ("").
std::string last_component(std::string_view name);
std::string parent_of(std::string_view name);

// A component is one or more of A-Z a-z 0-9 _ -; a path is components joined by single dots.
bool valid_component(std::string_view c);
bool valid_path(std::string_view name);

// Components of a name.
size_t depth_of(std::string_view name);

// A name that the protocol can carry and whose groups stay small (kMaxNameBytes, kMaxNameDepth);
// false with the reason.
bool name_fits(std::string_view name, std::string* err);
// An option (or section attribute) that the option request and its answer can carry.
bool option_fits(const std::string& key, const std::string& value, std::string* err);

} // namespace vtd
