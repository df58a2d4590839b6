// The store's structure: groups and parameters by key, the listings the protocol serves,
// instances of dynamic groups, and setting a value. The definitions reader (definitions.cpp)
// and the state file (state_file.cpp) build on what is here.
#include "store.h"

#include "dlog.h"
#include "names.h"
#include "values.h"

#include "contract/names.h"

#include <glib.h>

#include <algorithm>

namespace vtd {

// Orders names so that, below their common start, shallower entries come before deeper ones: with
// "a.b.c" and "a.z" the rests are "b.c" and "z", so "a.z" sorts first although b precedes z. The
// common start is matched byte by byte, but the final comparison ignores ASCII case, so names
// differing only in case can compare equal; the callers use a stable sort, which keeps those in
// key order.
int param_compare(const char* a, const char* b)
{
    size_t i = 0;
    while (a[i] && a[i] == b[i])
        ++i;
    if (!a[i] && !b[i])
        return 0;
    // The scan stops at '=', so a dot in text after it does not count as depth.
    auto has_dot = [](const char* s) {
        for (; *s && *s != '='; ++s)
            if (*s == '.')
                return true;
        return false;
    };
    bool da = has_dot(a + i), db = has_dot(b + i);
    if (da && !db)
        return 1;
    if (db && !da)
        return -1;
    return g_ascii_strcasecmp(a, b);
}

// The root group must exist from the start: ensure_group's upward walk ends at it for a name below
// "root", and an empty name resolves to it.
Store::Store()
{
    Group root;
    root.name = "root";
    root.short_name = "root";
    groups_.emplace("root", std::move(root));
}

std::string Store::absolute(std::string_view name)
{
    if (name.empty())
        return "root";
    return vt::contract::absolute_name(name);
}

std::string Store::key_of(std::string_view name)
{
    return lower(absolute(name));
}

Param* Store::find_param(std::string_view name)
{
    auto it = params_.find(key_of(name));
    return it == params_.end() ? nullptr : &it->second;
}

Group* Store::find_group(std::string_view name)
{
    return group_by_key(key_of(name));
}

Group* Store::group_by_key(const std::string& key)
{
    auto it = groups_.find(key);
    return it == groups_.end() ? nullptr : &it->second;
}

// Lists the parameters of the whole subtree, not just the direct ones, and caches the result. A
// group without parameters gives an empty list, an unknown group null.
const std::vector<Param*>* Store::params_of(std::string_view group)
{
    std::string k = key_of(group);
    auto cached = param_lists_.find(k);
    if (cached != param_lists_.end())
        return &cached->second;
    if (!groups_.count(k))
        return nullptr;
    std::vector<Param*> list;
    // The trailing dot keeps siblings out: "root.a." matches "root.a.x" but not "root.ab.x". Keys
    // sharing a prefix are adjacent in the ordered map, so the scan can stop at the first
    // mismatch.
    std::string prefix = k + ".";
    for (auto it = params_.lower_bound(prefix);
         it != params_.end() && starts_with(it->first, prefix); ++it)
        list.push_back(&it->second);
    std::stable_sort(list.begin(), list.end(), [](const Param* a, const Param* b) {
        return param_compare(a->name.c_str(), b->name.c_str()) < 0;
    });
    return &(param_lists_[k] = std::move(list));
}

const std::vector<Group*>* Store::children_of(std::string_view group)
{
    std::string k = key_of(group);
    auto cached = child_lists_.find(k);
    if (cached != child_lists_.end())
        return &cached->second;
    Group* g = group_by_key(k);
    if (!g)
        return nullptr;
    std::vector<Group*> list;
    // Children are held as keys rather than pointers, and a key that no longer resolves is
    // skipped.
    for (const auto& ck : g->children)
        if (Group* c = group_by_key(ck))
            list.push_back(c);
    std::stable_sort(list.begin(), list.end(), [](const Group* a, const Group* b) {
        return param_compare(a->name.c_str(), b->name.c_str()) < 0;
    });
    return &(child_lists_[k] = std::move(list));
}

// Returns the group of that name, making it and its missing ancestors as needed. With only "root"
// present, "root.a.b.c" collects the lengths 10, 8 and 6, and the second loop makes "root.a",
// "root.a.b" and "root.a.b.c" in turn. Lengths found in the lowered key also cut the original
// spelling, so both must have the same length.
Group& Store::ensure_group(const std::string& full)
{
    std::string k = lower(full);
    auto it = groups_.find(k);
    if (it != groups_.end())
        return it->second;
    // The missing groups are found upwards to the nearest one that exists and then made
    // downwards, each named as this name spells it: a loop, so the stack never grows with the
    // name's depth.
    std::vector<size_t> missing{k.size()}; // lengths of the names to make, deepest first
    Group* parent = nullptr;
    for (size_t len = k.size(); len > 0;) {
        size_t dot = k.rfind('.', len - 1);
        if (dot == std::string::npos)
            break;
        auto p = groups_.find(std::string_view(k).substr(0, dot));
        if (p != groups_.end()) {
            parent = &p->second;
            break;
        }
        missing.push_back(dot);
        len = dot;
    }
    Group* made = nullptr;
    for (auto len = missing.rbegin(); len != missing.rend(); ++len) {
        std::string key = k.substr(0, *len);
        Group g;
        g.name = full.substr(0, *len);
        g.short_name = last_component(g.name);
        g.parent = lower(parent_of(g.name));
        g.declared = reading_;
        if (parent)
            parent->children.insert(key);
        // While undo_ is set, new keys are noted in creation order, parents before children. This
        // has to precede the emplace, which moves key away.
        if (undo_)
            undo_->groups.push(key);
        made = &groups_.emplace(std::move(key), std::move(g)).first->second;
        parent = made;
    }
    structure_changed();
    return *made;
}

// Every check comes before the first change to the store, so a refused parameter leaves no group
// behind. A name can be a group or a parameter, not both.
bool Store::add_param(Param p, std::string* error)
{
    std::string k = lower(p.name);
    if (params_.count(k)) {
        *error = "parameter " + p.name + " is already defined";
        return false;
    }
    if (groups_.count(k)) {
        *error = "parameter " + p.name + " has the name of a group";
        return false;
    }
    if (!encode_value(p.type, p.value, &p.encoded)) {
        *error = "the value of " + p.name + " is too long";
        return false;
    }
    std::string parent = parent_of(p.name);
    if (params_.count(lower(parent))) {
        *error = "group " + parent + " has the name of a parameter";
        return false;
    }
    ensure_group(parent);
    p.short_name = last_component(p.name);
    if (p.declared.line == 0)
        p.declared = reading_;
    if (undo_)
        undo_->params.push(k);
    params_.emplace(std::move(k), std::move(p));
    structure_changed();
    return true;
}

// Indexes start at 1, so 0 is never returned for a file; a path already listed gets its earlier
// index again.
uint32_t Store::file_index(const std::string& path)
{
    for (size_t i = 0; i < files_.size(); ++i)
        if (files_[i] == path)
            return static_cast<uint32_t>(i + 1);
    files_.push_back(path);
    return static_cast<uint32_t>(files_.size());
}

// A create request may name the dynamic group itself or the group followed by the bare prefix: for
// group "root.net" with prefix "I", both "root.net" and "root.net.I" find it. An existing group
// that is not dynamic gives null, and the prefix must match in case.
Group* Store::dynamic_for_create(std::string_view name)
{
    Group* g = find_group(name);
    if (g && g->dynamic)
        return g;
    if (g)
        return nullptr;
    std::string abs = absolute(name);
    Group* parent = find_group(parent_of(abs));
    if (parent && parent->dynamic && last_component(abs) == parent->prefix)
        return parent;
    return nullptr;
}

// Makes instance number of dyn from its template; -1 picks the lowest free number, so with 0, 1
// and 3 taken it picks 2. Valid numbers run from 0 to max_instances - 1, and a taken number or a
// full group is refused.
Status Store::create_instance(Group& dyn, int number, std::string* created)
{
    if (number < -1 || number >= dyn.max_instances)
        return kStatusCreateRefused;
    if (number == -1) {
        for (int n = 0; n < dyn.max_instances; ++n)
            if (!dyn.instances.count(n)) {
                number = n;
                break;
            }
        if (number == -1)
            return kStatusCreateRefused;
    } else if (dyn.instances.count(number)) {
        return kStatusCreateRefused;
    }
    auto t = templates_.find(dyn.templ);
    if (t == templates_.end())
        return kStatusFailed;
    std::string component = dyn.prefix + std::to_string(number);
    std::string full = dyn.name + "." + component;
    std::string k = lower(full);
    if (groups_.count(k) || params_.count(k))
        return kStatusCreateRefused;
    std::string dyn_key = lower(dyn.name);
    // An instance and what it holds are declared where its dynamic group and template are.
    const Declared was_reading = reading_;
    reading_ = dyn.declared;
    Group& g = ensure_group(full);
    g.instance = true;
    g.number = number;
    g.dynamic_key = dyn_key;
    for (const auto& tp : t->second.params) {
        Param p;
        p.name = full + "." + tp.rel_name;
        p.type = tp.type;
        p.def = tp.def;
        p.value = tp.def;
        p.access = tp.access;
        p.options = tp.options;
        p.constraint = tp.constraint;
        p.constant = tp.constant;
        p.declared = tp.declared;
        // add_param may make intermediate groups, which take their place of declaration from
        // reading_, so it follows each template parameter.
        reading_ = tp.declared;
        std::string error;
        // A failure removes the half-made instance. Its number enters the dynamic group's set only
        // after the loop, so nothing needs taking back there.
        if (!add_param(std::move(p), &error)) {
            reading_ = was_reading;
            logmsg(LOG_ERR, "Cannot create %s: %s", full.c_str(), error.c_str());
            erase_subtree(k);
            return kStatusFailed;
        }
    }
    reading_ = was_reading;
    // ensure_group may have moved nothing, but look the dynamic group up again to be safe.
    groups_.at(dyn_key).instances.insert(number);
    *created = component;
    structure_changed();
    dirty_ = true;
    return kStatusOk;
}

// Removes the group or parameter at key and everything below it. The dynamic group's set of
// instance numbers is left alone; delete_instance updates that itself.
void Store::erase_subtree(const std::string& key)
{
    std::string prefix = key + ".";
    for (auto it = params_.lower_bound(prefix);
         it != params_.end() && starts_with(it->first, prefix);)
        it = params_.erase(it);
    params_.erase(key);
    for (auto it = groups_.lower_bound(prefix);
         it != groups_.end() && starts_with(it->first, prefix);)
        it = groups_.erase(it);
    auto g = groups_.find(key);
    if (g != groups_.end()) {
        // Only the top group is unlinked from its parent, since the parents of all deeper groups
        // are erased too.
        if (Group* parent = group_by_key(g->second.parent))
            parent->children.erase(key);
        groups_.erase(g);
    }
    structure_changed();
}

Status Store::delete_instance(Group& inst)
{
    if (!inst.instance)
        return kStatusFailed;
    // Copied first, because erase_subtree destroys inst; the caller's reference is dangling
    // afterwards.
    std::string dyn_key = inst.dynamic_key;
    int number = inst.number;
    erase_subtree(lower(inst.name));
    if (Group* dyn = group_by_key(dyn_key))
        dyn->instances.erase(number);
    dirty_ = true;
    return kStatusOk;
}

// Stores the normalized text and its encoding together, or changes nothing and gives the reason
// through why, which may be null. The constant flag is not looked at here; restore_value tests it
// before calling.
bool Store::set_value(Param& p, const std::string& text, std::string* why)
{
    std::string reason, normal, encoded;
    // The name/value list separates entries with the separator, so no value may hold it.
    if (text.find(vt::legacy::kNameValueSeparator) != std::string::npos)
        reason = "a text holding the byte 0x01";
    else if (!normalize_value(p.type, text, &normal))
        reason = "no valid " + p.type + " value";
    else if (obeys(p.constraint, normal, &reason) && !encode_value(p.type, normal, &encoded))
        reason = "too long";
    if (!reason.empty()) {
        if (why)
            *why = std::move(reason);
        return false;
    }
    // The comparison is on the normalized form, so another spelling of the current value succeeds
    // without marking the state as unsaved.
    if (p.value != normal) {
        p.value = std::move(normal);
        p.encoded = std::move(encoded);
        dirty_ = true;
    }
    return true;
}

} // namespace vtd
