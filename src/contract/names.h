// How a legacy parameter name is read everywhere: a name stands below "root" as written when it
// is "root" or starts with "root." (byte-wise: "Root.X" is not), and any other name gets "root."
// put in front ("Root.X" becomes "root.Root.X"). Lookups below the root may then ignore letter
// case; this first step never does.
//
// Header only, no dependencies.
#pragma once

#include <string>
#include <string_view>

namespace vt::contract {

inline constexpr std::string_view kRootName = "root";

// Whether name already stands below the root as written.
constexpr bool is_absolute(std::string_view name)
{
    return name == kRootName ||
           (name.size() > kRootName.size() && name.substr(0, kRootName.size()) == kRootName &&
            name[kRootName.size()] == '.');
}

// What follows "root." in the absolute form of name: name itself when it is not absolute.
constexpr std::string_view after_root(std::string_view name)
{
    return is_absolute(name) && name != kRootName ? name.substr(kRootName.size() + 1) : name;
}

// The absolute form of name.
inline std::string absolute_name(std::string_view name)
{
    if (is_absolute(name))
        return std::string(name);
    std::string out(kRootName);
    out += '.';
    out += name;
    return out;
}

} // namespace vt::contract
