/*
 * Splits, checks and measures dotted parameter names, and bounds the size of names and option
 * texts. The functions keep no state and can be called in any order. Form and size are separate
 * questions: valid_path looks at characters and empty components, name_fits at bytes and depth, so
 * a name needs both to pass. The two size checks write *err only when they return false.
 */
#include "names.h"

#include "store.h"

#include <glib.h>

#include <algorithm>

namespace vtd {

// ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = g_ascii_tolower(c);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "root.Cam.I" gives "I"; a name without a dot is returned whole.
std::string last_component(std::string_view name)
{
    size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// "root.Cam.I" gives "root.Cam"; a name without a dot has an empty parent.
std::string parent_of(std::string_view name)
{
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(0, dot));
}

bool valid_component(std::string_view c)
{
    if (c.empty())
        return false;
    for (char ch : c)
        if (!g_ascii_isalnum(ch) && ch != '_' && ch != '-')
            return false;
    return true;
}

bool valid_path(std::string_view name)
{
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        // The last component runs to the end of the name. Since an empty component is invalid, "",
        // ".a", "a." and "a..b" all fail.
        if (!valid_component(name.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// Counts dots plus one, so even an empty name has depth 1.
size_t depth_of(std::string_view name)
{
    return 1 + static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
}

bool name_fits(std::string_view name, std::string* err)
{
    if (name.size() > kMaxNameBytes) {
        *err = "a name of " + std::to_string(name.size()) + " bytes (at most " +
               std::to_string(kMaxNameBytes) + ")";
        return false;
    }
    if (size_t depth = depth_of(name); depth > kMaxNameDepth) {
        *err = "a name of " + std::to_string(depth) + " components (at most " +
               std::to_string(kMaxNameDepth) + ")";
        return false;
    }
    return true;
}

// The key shares the byte limit of names but has no depth limit. Both limits are inclusive.
bool option_fits(const std::string& key, const std::string& value, std::string* err)
{
    if (key.size() > kMaxNameBytes) {
        *err = "an option name of " + std::to_string(key.size()) + " bytes (at most " +
               std::to_string(kMaxNameBytes) + ")";
        return false;
    }
    if (value.size() > kMaxOptionTextBytes) {
        *err = "option " + key + " of " + std::to_string(value.size()) + " bytes (at most " +
               std::to_string(kMaxOptionTextBytes) + ")";
        return false;
    }
    return true;
}

} // namespace vtd
