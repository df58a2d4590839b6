#include "store.h"

#include "dlog.h"
#include "text.h"
#include "values.h"

#include "contract/names.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtd {

namespace {

// Access text of a parameter that names none: everybody reads, only root writes.
constexpr const char* kDefaultParamAccess = ":1";
// Access text of a dynamic group that names none: only root creates and deletes.
constexpr const char* kDefaultGroupAccess = "";
constexpr const char* kAccessOption = "accessControl";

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

std::string last_component(std::string_view name)
{
    size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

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
        if (!valid_component(name.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// The syntax of an access-control text, as the access check reads it.
bool valid_access_text(const std::string& text, std::string* why)
{
    gchar** pieces = g_strsplit(text.c_str(), ";", -1);
    bool ok = true;
    for (gchar** p = pieces; *p && ok; ++p) {
        const char* piece = g_strchug(*p);
        if (!*piece)
            continue;
        char group[33] = {};
        unsigned mask = 0;
        if (*piece == ':')
            ok = std::sscanf(piece, ":%x", &mask) == 1;
        else
            ok = std::sscanf(piece, "%32[^:]:%x", group, &mask) == 2;
        if (!ok)
            *why = std::string("malformed access-control entry '") + piece + "'";
    }
    g_strfreev(pieces);
    return ok;
}

bool parse_int(const std::string& s, long min, long max, long* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool fsync_dir_of(const std::string& path)
{
    std::string dir = parent_of(path);
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc = fsync(fd);
    close(fd);
    return rc == 0;
}

bool make_dirs(const std::string& dir)
{
    if (dir.empty())
        return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// The whole content of a regular file of at most kMaxFileBytes. The open does not wait (on a
// FIFO it would, and so would every read), and only what fstat shows to be a regular file is
// read: a device such as /dev/zero never ends. Symbolic links are followed, since a deployment
// may link its configuration in from elsewhere; what they lead to must be a regular file all the
// same.
bool read_regular(const std::string& path, std::string* out, std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    const std::string too_large =
        "larger than the " + std::to_string(kMaxFileBytes >> 20) + " MiB a file may hold";
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0)
        *error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *error = "not a regular file";
    else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes)
        *error = too_large;
    else
        ok = true;
    out->clear();
    if (ok)
        out->reserve(static_cast<size_t>(st.st_size));
    // The size is checked again while reading: the file may grow after the fstat.
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "read error";
            ok = false;
        } else if (n == 0) {
            break;
        } else if (out->size() + static_cast<size_t>(n) > kMaxFileBytes) {
            *error = too_large;
            ok = false;
        } else {
            out->append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!ok)
        out->clear();
    return ok;
}

size_t depth_of(std::string_view name)
{
    return 1 + static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
}

// A name that the protocol can carry and whose groups stay small; false with the reason.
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

// An option (or section attribute) that the option request and its answer can carry.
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

} // namespace

int param_compare(const char* a, const char* b)
{
    size_t i = 0;
    while (a[i] && a[i] == b[i])
        ++i;
    if (!a[i] && !b[i])
        return 0;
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

const std::vector<Param*>* Store::params_of(std::string_view group)
{
    std::string k = key_of(group);
    auto cached = param_lists_.find(k);
    if (cached != param_lists_.end())
        return &cached->second;
    if (!groups_.count(k))
        return nullptr;
    std::vector<Param*> list;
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
    for (const auto& ck : g->children)
        if (Group* c = group_by_key(ck))
            list.push_back(c);
    std::stable_sort(list.begin(), list.end(), [](const Group* a, const Group* b) {
        return param_compare(a->name.c_str(), b->name.c_str()) < 0;
    });
    return &(child_lists_[k] = std::move(list));
}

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
        if (parent)
            parent->children.insert(key);
        if (undo_)
            undo_->groups.push(key);
        made = &groups_.emplace(std::move(key), std::move(g)).first->second;
        parent = made;
    }
    structure_changed();
    return *made;
}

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
    if (undo_)
        undo_->params.push(k);
    params_.emplace(std::move(k), std::move(p));
    structure_changed();
    return true;
}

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
        std::string error;
        if (!add_param(std::move(p), &error)) {
            logmsg(LOG_ERR, "Cannot create %s: %s", full.c_str(), error.c_str());
            erase_subtree(k);
            return kStatusFailed;
        }
    }
    // ensure_group may have moved nothing, but look the dynamic group up again to be safe.
    groups_.at(dyn_key).instances.insert(number);
    *created = component;
    structure_changed();
    dirty_ = true;
    return kStatusOk;
}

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
    std::string dyn_key = inst.dynamic_key;
    int number = inst.number;
    erase_subtree(lower(inst.name));
    if (Group* dyn = group_by_key(dyn_key))
        dyn->instances.erase(number);
    dirty_ = true;
    return kStatusOk;
}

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
    if (p.value != normal) {
        p.value = std::move(normal);
        p.encoded = std::move(encoded);
        dirty_ = true;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Definitions

class DefinitionsReader {
  public:
    DefinitionsReader(Store& store, const std::string& file) : s_(store), file_(file) {}

    bool read(const std::string& content, LoadError* error)
    {
        error->file = file_;
        size_t pos = 0;
        int line_no = 0;
        while (pos <= content.size()) {
            size_t nl = content.find('\n', pos);
            std::string_view line(content.data() + pos,
                                  (nl == std::string::npos ? content.size() : nl) - pos);
            ++line_no;
            error->line = line_no;
            std::vector<Token> tokens;
            if (!tokenize(line, &tokens, &error->message))
                return false;
            if (!tokens.empty() && !line_(tokens, &error->message))
                return false;
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        error->line = line_no;
        return finish_(&error->message);
    }

  private:
    enum class Section { None, Group, Template, Dynamic };

    bool line_(const std::vector<Token>& t, std::string* err)
    {
        if (t[0].punct && t[0].text == "[")
            return header_(t, err);
        if (t[0].punct) {
            *err = "unexpected ']'";
            return false;
        }
        return param_(t, err);
    }

    bool header_(const std::vector<Token>& t, std::string* err)
    {
        if (t.size() < 4 || !t.back().punct || t.back().text != "]") {
            *err =
                "a section header is [group NAME ...], [template NAME ...] or [dynamic NAME ...]";
            return false;
        }
        for (size_t i = 1; i + 1 < t.size(); ++i)
            if (t[i].punct) {
                *err = "unexpected '" + t[i].text + "' in section header";
                return false;
            }
        const std::string& kind = t[1].text;
        const std::string& name = t[2].text;
        std::map<std::string, std::string> attrs;
        for (size_t i = 3; i + 1 < t.size(); ++i) {
            if (t[i].eq == std::string::npos) {
                *err = "expected NAME=VALUE, found '" + t[i].text + "'";
                return false;
            }
            if (!attrs.emplace(t[i].key(), t[i].value()).second) {
                *err = "attribute " + t[i].key() + " given twice";
                return false;
            }
            if (!option_fits(t[i].key(), t[i].value(), err))
                return false;
        }
        section_access_.clear();
        has_section_access_ = false;
        if (auto a = attrs.find(kAccessOption); a != attrs.end()) {
            if (!valid_access_text(a->second, err))
                return false;
            section_access_ = a->second;
            has_section_access_ = true;
        }
        if (t[1].quoted || t[2].quoted) {
            *err = "section kind and name are not quoted";
            return false;
        }
        if (kind == "group")
            return group_header_(name, attrs, err);
        if (kind == "template")
            return template_header_(name, attrs, err);
        if (kind == "dynamic")
            return dynamic_header_(name, attrs, err);
        *err = "unknown section kind '" + kind + "' (group, template or dynamic)";
        return false;
    }

    bool group_header_(const std::string& name, const std::map<std::string, std::string>& attrs,
                       std::string* err)
    {
        std::string full = Store::absolute(name);
        if (!valid_path(full)) {
            *err = "invalid group name '" + name + "'";
            return false;
        }
        if (!name_fits(full, err) || !static_path_(full, err))
            return false;
        if (s_.params_.count(lower(full))) {
            *err = "group " + full + " has the name of a parameter";
            return false;
        }
        Group& g = s_.ensure_group(full);
        for (const auto& [k, v] : attrs) {
            if (k == kAccessOption)
                continue;
            // A group named again keeps what this file gives it only when the file loads.
            if (s_.undo_)
                s_.undo_->options.try_emplace(lower(full), g.options);
            g.options[k] = v;
        }
        section_ = Section::Group;
        group_ = full;
        return true;
    }

    bool template_header_(const std::string& name, const std::map<std::string, std::string>& attrs,
                          std::string* err)
    {
        if (!valid_component(name)) {
            *err = "invalid template name '" + name + "'";
            return false;
        }
        if (!name_fits(name, err))
            return false;
        if (s_.templates_.count(name)) {
            *err = "template " + name + " is already defined";
            return false;
        }
        for (const auto& [k, v] : attrs)
            if (k != kAccessOption) {
                *err = "unknown template attribute " + k;
                return false;
            }
        Template t;
        t.name = name;
        s_.templates_.emplace(name, std::move(t));
        if (s_.undo_)
            s_.undo_->templates.push_back(name);
        section_ = Section::Template;
        templ_ = name;
        return true;
    }

    bool dynamic_header_(const std::string& name, const std::map<std::string, std::string>& attrs,
                         std::string* err)
    {
        std::string full = Store::absolute(name);
        if (!valid_path(full) || full == "root") {
            *err = "invalid group name '" + name + "'";
            return false;
        }
        if (!name_fits(full, err) || !static_path_(full, err))
            return false;
        std::string k = lower(full);
        if (s_.groups_.count(k) || s_.params_.count(k)) {
            *err = full + " is already defined";
            return false;
        }
        auto t = attrs.find("template");
        if (t == attrs.end()) {
            *err = "a dynamic group needs template=NAME";
            return false;
        }
        if (!s_.templates_.count(t->second)) {
            *err = "unknown template " + t->second;
            return false;
        }
        DynamicAttrs d;
        if (!dynamic_attrs_(attrs, &d, err))
            return false;
        for (int n : d.initial)
            if (n >= d.max) {
                *err = "instance " + std::to_string(n) + " is not below max";
                return false;
            }
        if (!instance_names_fit_(full, d, s_.templates_.at(t->second), err))
            return false;
        Group& g = s_.ensure_group(full);
        g.dynamic = true;
        g.templ = t->second;
        g.prefix = d.prefix;
        g.max_instances = static_cast<int>(d.max);
        g.access = has_section_access_ ? section_access_ : kDefaultGroupAccess;
        g.options = d.options;
        if (has_section_access_)
            g.options[kAccessOption] = section_access_;
        dynamic_initial_.emplace_back(k, d.initial);
        section_ = Section::Dynamic;
        return true;
    }

    struct DynamicAttrs {
        std::string prefix = "I";
        long max = 1000;
        std::vector<int> initial;
        std::map<std::string, std::string> options;
    };

    // The attributes of a [dynamic] header besides template and the access text.
    static bool dynamic_attrs_(const std::map<std::string, std::string>& attrs, DynamicAttrs* d,
                               std::string* err)
    {
        for (const auto& [key, v] : attrs) {
            if (key == "template" || key == kAccessOption) {
                continue;
            } else if (key == "prefix") {
                d->prefix = v;
                if (!valid_component(d->prefix) || g_ascii_isdigit(d->prefix.back())) {
                    *err = "invalid instance prefix '" + d->prefix + "'";
                    return false;
                }
            } else if (key == "max") {
                if (!parse_int(v, 1, 32767, &d->max)) {
                    *err = "max must be a number from 1 to 32767";
                    return false;
                }
            } else if (key == "instances") {
                std::vector<Token> nums;
                std::string e;
                tokenize(v, &nums, &e);
                for (const auto& n : nums) {
                    long num = 0;
                    if (!parse_int(n.text, 0, 32766, &num)) {
                        *err = "invalid instance number '" + n.text + "'";
                        return false;
                    }
                    d->initial.push_back(static_cast<int>(num));
                }
            } else {
                d->options[key] = v;
            }
        }
        return true;
    }

    // The longest and the deepest names that instances of the dynamic group will have,
    // "<group>.<prefix><n>.<template parameter>", must fit as much as any other name.
    static bool instance_names_fit_(const std::string& full, const DynamicAttrs& d,
                                    const Template& t, std::string* err)
    {
        const std::string instance = full + "." + d.prefix + std::to_string(d.max - 1);
        size_t longest = 0, deepest = 0;
        for (const auto& p : t.params) {
            longest = std::max(longest, p.rel_name.size());
            deepest = std::max(deepest, depth_of(p.rel_name));
        }
        if (instance.size() + (longest ? longest + 1 : 0) > kMaxNameBytes ||
            depth_of(instance) + deepest > kMaxNameDepth) {
            *err = "the names in instances of " + full + " would be longer or deeper than " +
                   std::to_string(kMaxNameBytes) + " bytes or " + std::to_string(kMaxNameDepth) +
                   " components";
            return false;
        }
        return true;
    }

    // No part of a static name may lie inside a dynamic group.
    bool static_path_(const std::string& full, std::string* err)
    {
        for (std::string p = full; !p.empty(); p = parent_of(p)) {
            if (Group* g = s_.group_by_key(lower(p));
                g && (g->dynamic || g->instance) && p != full) {
                *err = full + " lies inside the dynamic group " + g->name;
                return false;
            }
        }
        return true;
    }

    bool param_(const std::vector<Token>& t, std::string* err)
    {
        if (section_ == Section::None) {
            *err = "parameter outside a [group] or [template] section";
            return false;
        }
        if (section_ == Section::Dynamic) {
            *err = "a [dynamic] section has no parameters; they come from its template";
            return false;
        }
        if (t.size() < 3) {
            *err = "a parameter line is NAME TYPE VALUE [const] [OPTION=VALUE ...]";
            return false;
        }
        const std::string& name = t[0].text;
        const std::string& type = t[1].text;
        std::string value;
        if (!param_value_(t, &value, err))
            return false;
        bool constant = false;
        std::map<std::string, std::string> options;
        std::string access;
        if (!param_options_(t, &constant, &options, err) || !param_access_(&options, &access, err))
            return false;
        Constraint constraint;
        if (!param_constraint_(t, type, value, options, &constraint, err))
            return false;
        if (section_ == Section::Template) {
            if (!name_fits(name, err))
                return false;
            return template_param_({name, type, value, access, options, constraint, constant}, err);
        }
        Param p;
        p.name = group_ + "." + name;
        if (!name_fits(p.name, err) || !static_path_(p.name, err))
            return false;
        p.type = type;
        p.def = value;
        p.value = value;
        p.access = access;
        p.options = std::move(options);
        p.constraint = std::move(constraint);
        p.constant = constant;
        return s_.add_param(std::move(p), err);
    }

    // The constraint of the parameter's "type" option, which its default must obey as much as
    // any value set later: a default outside it is a fault of the file, never a value served.
    static bool param_constraint_(const std::vector<Token>& t, const std::string& type,
                                  const std::string& value,
                                  const std::map<std::string, std::string>& options,
                                  Constraint* constraint, std::string* err)
    {
        auto option = options.find("type");
        if (option == options.end())
            return true;
        if (!parse_constraint(type, option->second, constraint, err))
            return false;
        std::string why;
        if (!obeys(*constraint, value, &why)) {
            *err = "'" + t[2].text + "' is " + why;
            return false;
        }
        return true;
    }

    // The name, type and value of a parameter line; the value in its type's text form.
    bool param_value_(const std::vector<Token>& t, std::string* value, std::string* err)
    {
        const std::string& name = t[0].text;
        const std::string& type = t[1].text;
        if (t[0].quoted || !valid_path(name)) {
            *err = "invalid parameter name '" + name + "'";
            return false;
        }
        if (!type_known(type)) {
            *err = "unknown type '" + type + "'";
            return false;
        }
        if (t[2].punct) {
            *err = "missing value";
            return false;
        }
        const std::string& raw = t[2].text;
        if (raw.find(vt::legacy::kNameValueSeparator) != std::string::npos) {
            *err = "the value of " + name + " holds the byte 0x01";
            return false;
        }
        if (!normalize_value(type, raw, value)) {
            *err = "'" + raw + "' is not a valid " + type + " value";
            return false;
        }
        return true;
    }

    // What follows the value: "const" and OPTION=VALUE pairs.
    static bool param_options_(const std::vector<Token>& t, bool* constant,
                               std::map<std::string, std::string>* options, std::string* err)
    {
        for (size_t i = 3; i < t.size(); ++i) {
            if (t[i].is("const")) {
                *constant = true;
                continue;
            }
            if (t[i].punct || t[i].eq == std::string::npos || t[i].eq == 0) {
                *err = "expected const or OPTION=VALUE, found '" + t[i].text + "'";
                return false;
            }
            if (!options->emplace(t[i].key(), t[i].value()).second) {
                *err = "option " + t[i].key() + " given twice";
                return false;
            }
            if (!option_fits(t[i].key(), t[i].value(), err))
                return false;
        }
        return true;
    }

    // The parameter's access text: its own option, else the section's (which then shows among
    // its options), else the default.
    bool param_access_(std::map<std::string, std::string>* options, std::string* access,
                       std::string* err)
    {
        *access = has_section_access_ ? section_access_ : kDefaultParamAccess;
        if (auto a = options->find(kAccessOption); a != options->end()) {
            if (!valid_access_text(a->second, err))
                return false;
            *access = a->second;
        } else if (has_section_access_) {
            (*options)[kAccessOption] = *access;
        }
        return true;
    }

    bool template_param_(TemplateParam param, std::string* err)
    {
        Template& tp = s_.templates_.at(templ_);
        for (const auto& existing : tp.params)
            if (g_ascii_strcasecmp(existing.rel_name.c_str(), param.rel_name.c_str()) == 0) {
                *err = "parameter " + param.rel_name + " is already defined in template " + templ_;
                return false;
            }
        std::string enc;
        if (!encode_value(param.type, param.def, &enc)) {
            *err = "the value of " + param.rel_name + " is too long";
            return false;
        }
        tp.params.push_back(std::move(param));
        return true;
    }

    bool finish_(std::string* err)
    {
        for (const auto& [key, numbers] : dynamic_initial_) {
            Group* g = s_.group_by_key(key);
            for (int n : numbers) {
                std::string created;
                if (g->instances.count(n))
                    continue;
                if (s_.create_instance(*g, n, &created) != kStatusOk) {
                    *err = "cannot create instance " + std::to_string(n) + " of " + g->name;
                    return false;
                }
                g = s_.group_by_key(key);
            }
        }
        return true;
    }

    Store& s_;
    std::string file_;
    Section section_ = Section::None;
    std::string group_;
    std::string templ_;
    std::string section_access_;
    bool has_section_access_ = false;
    std::vector<std::pair<std::string, std::vector<int>>> dynamic_initial_;
};

bool Store::load_file(const std::string& path, LoadError* error)
{
    std::string content;
    error->file = path;
    if (!read_regular(path, &content, &error->message))
        return false;
    // The file is read into the live store, each line checked against what is there and what
    // the lines before it brought; a refused file is then taken back whole. Reading a file so
    // costs its own lines, however many files came before it.
    Undo undo;
    const bool was_dirty = dirty_;
    undo_ = &undo;
    DefinitionsReader reader(*this, path);
    const bool ok = reader.read(content, error);
    undo_ = nullptr;
    if (!ok)
        roll_back(undo);
    structure_changed();
    dirty_ = was_dirty;
    return ok;
}

void Store::roll_back(Undo& undo)
{
    for (auto& [key, options] : undo.options)
        if (Group* g = group_by_key(key))
            g->options = std::move(options);
    for (size_t i = 0; i < undo.params.size(); ++i)
        if (auto p = params_.find(undo.params[i]); p != params_.end())
            params_.erase(p);
    for (size_t i = undo.groups.size(); i-- > 0;) {
        auto g = groups_.find(undo.groups[i]);
        if (g == groups_.end())
            continue; // an instance that its own failed creation took away
        if (Group* parent = group_by_key(g->second.parent))
            parent->children.erase(g->first);
        groups_.erase(g);
    }
    for (const auto& name : undo.templates)
        templates_.erase(name);
    structure_changed();
}

bool Store::load_definitions(const std::string& path, std::vector<LoadError>* errors)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        errors->push_back({path, 0, std::strerror(errno)});
        return false;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (!d) {
            errors->push_back({path, 0, std::strerror(errno)});
            return false;
        }
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".defs") == 0 && n[0] != '.')
                files.push_back(path + "/" + n);
        }
        closedir(d);
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    bool all = true;
    for (const auto& f : files) {
        LoadError err;
        if (!load_file(f, &err)) {
            errors->push_back(err);
            all = false;
        }
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// State file

bool Store::save_state(const std::string& path, std::string* error)
{
    std::string text =
        "# vantreld state: values that differ from their defaults. Written by the daemon.\n";
    for (const auto& [k, g] : groups_) {
        if (!g.dynamic)
            continue;
        text += "instances " + quote(g.name);
        for (int n : g.instances) {
            text += ' ';
            text += std::to_string(n);
        }
        text += "\n";
    }
    for (const auto& [k, p] : params_)
        if (p.value != p.def)
            text += "value " + quote(p.name) + " " + quote(p.value) + "\n";
    text += "end\n";

    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
        *error = "cannot create the directory of " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string tmp = path + ".tmp";
    // A fresh file every time: whatever is left at the name (a stale file, or a link planted to
    // make the daemon write elsewhere) is removed, and a new one appearing meanwhile is refused.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + tmp + ": " + std::strerror(errno);
        return false;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open " + tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "cannot write " + tmp + ": " + std::strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        *error = "cannot sync " + tmp + ": " + std::strerror(errno);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    fsync_dir_of(path);
    return true;
}

namespace {

std::string at_line(int line_no, const std::string& what)
{
    return "line " + std::to_string(line_no) + ": " + what;
}

// "instances GROUP N...": the dynamic group gets exactly those instances. A group that is no
// longer dynamic is skipped with a log line; false with the reason for a bad number. Without
// apply only the line is checked. Which groups are dynamic never changes while a state file is
// restored (no dynamic group lies inside an instance), so the check sees what applying will.
bool restore_instances(Store& store, const std::vector<Token>& t, const std::string& path,
                       bool apply, std::string* why)
{
    Group* g = store.find_group(t[1].text);
    if (!g || !g->dynamic) {
        if (apply)
            logmsg(LOG_WARNING, "State file %s: no dynamic group %s, its instances are dropped",
                   path.c_str(), t[1].text.c_str());
        return true;
    }
    std::set<int> wanted;
    for (size_t i = 2; i < t.size(); ++i) {
        long n = 0;
        if (!parse_int(t[i].text, 0, 32766, &n)) {
            *why = "bad instance number";
            return false;
        }
        wanted.insert(static_cast<int>(n));
    }
    if (!apply)
        return true;
    Store& staged = store;
    std::string dyn_key = lower(g->name);
    std::vector<std::string> drop;
    for (int n : g->instances)
        if (!wanted.count(n))
            drop.push_back(lower(g->name + "." + g->prefix + std::to_string(n)));
    for (const auto& k : drop)
        if (Group* inst = staged.group_by_key(k))
            staged.delete_instance(*inst);
    for (int n : wanted) {
        g = staged.group_by_key(dyn_key);
        std::string created;
        if (!g->instances.count(n) && staged.create_instance(*g, n, &created) != kStatusOk)
            logmsg(LOG_WARNING, "State file %s: cannot restore instance %d of %s", path.c_str(), n,
                   g->name.c_str());
    }
    return true;
}

// "value NAME TEXT": a value that the definitions no longer take is dropped with a log line.
// One that its type or constraint refuses (the definitions changed since it was saved) leaves
// the parameter at its default, and the line is named so that it can be found; the value itself
// stays out of the log, since it may be a secret.
void restore_value(Store& staged, const std::vector<Token>& t, const std::string& path, int line_no)
{
    Param* p = staged.find_param(t[1].text);
    std::string why;
    if (!p) {
        logmsg(LOG_INFO, "State file %s: no parameter %s, its value is dropped", path.c_str(),
               t[1].text.c_str());
    } else if (p->constant) {
        logmsg(LOG_WARNING, "State file %s: %s is constant, its stored value is dropped",
               path.c_str(), p->name.c_str());
    } else if (!staged.set_value(*p, t[2].text, &why)) {
        logmsg(LOG_WARNING, "%s:%d: the stored value of %s is %s; it has its default", path.c_str(),
               line_no, p->name.c_str(), why.c_str());
        staged.set_value(*p, p->def);
    }
}

// Applies every entry of a state file's content to the store, or with apply false only checks
// them; false with the reason when the file is not one the daemon wrote whole. Once the check
// passed, applying cannot fail.
bool apply_state(Store& store, const std::string& content, const std::string& path, bool apply,
                 std::string* error)
{
    size_t pos = 0;
    int line_no = 0;
    bool ended = false;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        if (nl == std::string::npos) {
            *error = at_line(line_no + 1, "truncated");
            return false;
        }
        std::string_view line(content.data() + pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::vector<Token> t;
        std::string e;
        if (!tokenize(line, &t, &e)) {
            *error = at_line(line_no, e);
            return false;
        }
        if (t.empty())
            continue;
        if (ended) {
            *error = at_line(line_no, "text after end");
            return false;
        }
        if (t[0].is("end") && t.size() == 1) {
            ended = true;
        } else if (t[0].is("instances") && t.size() >= 2) {
            if (!restore_instances(store, t, path, apply, &e)) {
                *error = at_line(line_no, e);
                return false;
            }
        } else if (t[0].is("value") && t.size() == 3) {
            if (apply)
                restore_value(store, t, path, line_no);
        } else {
            *error = at_line(line_no, "unknown entry");
            return false;
        }
    }
    if (!ended) {
        *error = "truncated (no end line)";
        return false;
    }
    return true;
}

} // namespace

bool Store::load_state(const std::string& path, std::string* error)
{
    std::string content;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true; // first start
    if (!read_regular(path, &content, error))
        return false;
    // Checked whole first, then applied in place: a refused file changes nothing, and a restart
    // never holds a second copy of the store.
    if (!apply_state(*this, content, path, false, error))
        return false;
    apply_state(*this, content, path, true, error);
    structure_changed();
    dirty_ = false;
    return true;
}

} // namespace vtd
