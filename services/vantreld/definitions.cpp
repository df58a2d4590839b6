// The definitions reader: "[group]", "[template]" and "[dynamic]" sections and their parameter
// lines, read in one pass into the live store. What a refused file added is taken back
// (Store::roll_back), so each file is applied whole or not at all.
#include "store.h"

#include "dlog.h"
#include "files.h"
#include "names.h"
#include "text.h"
#include "values.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace vtd {

namespace {

// Access text of a parameter that names none: everybody reads, only root writes.
constexpr const char* kDefaultParamAccess = ":1";
// Access text of a dynamic group that names none: only root creates and deletes.
constexpr const char* kDefaultGroupAccess = "";
// Names the access text both as an attribute in a section header and as an option on a parameter
// line; matched exactly, case included.
constexpr const char* kAccessOption = "accessControl";

// The syntax of an access-control text, as the access check reads it: entries separated by ';',
// each (after leading blanks) empty, ":MASK" or "GROUP:MASK" with a hexadecimal mask.
bool valid_access_text(const std::string& text, std::string* why)
{
    // Each round cuts one entry off. With no further ';', find gives npos and min turns it into
    // the text's size, so start ends up past the end and the loop stops. For "adm:3;:1" the rounds
    // yield "adm:3" (start becomes 6), then ":1" (start becomes 9 of 8). An empty text never
    // enters the loop and is valid.
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find(';', start), text.size());
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        size_t first = 0;
        while (first < piece.size() && g_ascii_isspace(piece[first]))
            ++first;
        piece.erase(0, first);
        if (piece.empty())
            continue;
        // Holds the 32 characters that %32[^:] may store plus the terminating zero; the two
        // numbers must change together. A longer group name finds no ':' after its 32nd character,
        // so sscanf returns 1 and the entry is refused.
        char group[33] = {};
        unsigned mask = 0;
        bool ok = piece[0] == ':' ? std::sscanf(piece.c_str(), ":%x", &mask) == 1
                                  : std::sscanf(piece.c_str(), "%32[^:]:%x", group, &mask) == 2;
        if (!ok) {
            *why = "malformed access-control entry '" + piece + "'";
            return false;
        }
    }
    return true;
}

} // namespace

// Reads one definitions file into the store, line by line. The section fields carry what the last
// header set over to the parameter lines below it, and nothing resets them between calls of
// read(), so load_file makes a new reader for each file. Initial instances are noted on the way
// and made in finish_, once every line was accepted.
class DefinitionsReader {
  public:
    DefinitionsReader(Store& store, const std::string& file) : s_(store), file_(file) {}

    // Stops at the first fault and returns false, with file, line and message in error. What was
    // added up to then stays in the store; the caller takes it back.
    bool read(const std::string& content, LoadError* error)
    {
        error->file = file_;
        // reading_ is the store's note of the place being read. Dynamic groups and template
        // parameters copy it as the place of their declaration, so its line has to be set before
        // the line is handled.
        s_.reading_.file = s_.file_index(file_);
        size_t pos = 0;
        int line_no = 0;
        while (pos <= content.size()) {
            size_t nl = content.find('\n', pos);
            std::string_view line(content.data() + pos,
                                  (nl == std::string::npos ? content.size() : nl) - pos);
            ++line_no;
            error->line = line_no;
            s_.reading_.line = static_cast<uint32_t>(line_no);
            std::vector<Token> tokens;
            if (!tokenize(line, &tokens, &error->message))
                return false;
            // Skipping a line without tokens is what lets line_ look at t[0] unchecked.
            if (!tokens.empty() && !line_(tokens, &error->message))
                return false;
            // Without this break pos would become npos + 1, which wraps to 0, and the file would
            // be read again from its start.
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        error->line = line_no;
        // Instances are made after the last line, so a failure there is reported with the last
        // line's number, not that of the [dynamic] header.
        return finish_(&error->message);
    }

  private:
    // Which header came last. It decides whether param_ refuses a line, adds a parameter to the
    // store or adds one to a template.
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

    // Expects the tokens "[", kind, name, any attributes, "]", hence at least four. In "[dynamic
    // net.if template=T max=8]" there are six, and the attributes are tokens 3 and 4. Checks what
    // all kinds share, then leaves the rest to the method for the kind.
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
        // Cleared at each header so that the access text of one section does not carry over into
        // the next.
        section_access_.clear();
        has_section_access_ = false;
        if (auto a = attrs.find(kAccessOption); a != attrs.end()) {
            if (!valid_access_text(a->second, err))
                return false;
            section_access_ = a->second;
            // Kept apart from the text because an empty access text is valid: accessControl=""
            // must count as given and not fall back to the default.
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

    // Opens a group for the parameter lines that follow. Unlike a template or a dynamic group, it
    // may exist already, from this file or an earlier one; its attributes are then added to the
    // options it has, replacing those of the same name.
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
        // Groups and parameters are both looked up by lower-cased full name, so names that differ
        // only in case clash.
        if (s_.params_.count(lower(full))) {
            *err = "group " + full + " has the name of a parameter";
            return false;
        }
        Group& g = s_.ensure_group(full);
        for (const auto& [k, v] : attrs) {
            // The access text is not stored with the group. It stays in section_access_ and
            // reaches the section's parameters through param_access_.
            if (k == kAccessOption)
                continue;
            // A group named again keeps what this file gives it only when the file loads.
            if (s_.undo_)
                s_.undo_->options.try_emplace(lower(full), g.options);
            // Must follow the snapshot above. try_emplace keeps the first one, so with several
            // attributes, or several headers for the same group, the options kept are still those
            // from before the file.
            g.options[k] = v;
        }
        section_ = Section::Group;
        group_ = full;
        return true;
    }

    // A template is defined once and cannot be reopened, so it is complete as soon as another
    // header follows. dynamic_header_ relies on that when it measures the names of its parameters.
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
        // Noted for roll_back, which removes the templates of a refused file by these names.
        if (s_.undo_)
            s_.undo_->templates.push_back(name);
        section_ = Section::Template;
        templ_ = name;
        return true;
    }

    // Declares a dynamic group, which must be new: neither a group nor a parameter may have its
    // name. Its template must be defined earlier, in this file or one loaded before. All checks
    // come before ensure_group, so a refused header has not touched the store.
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
        // Checked here and not while the attributes are read, because they come in key order and
        // "instances" sorts before "max". Numbers run from 0 to max - 1: with max=4, instance 3
        // passes and 4 is refused.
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
        g.declared = s_.reading_;
        g.access = has_section_access_ ? section_access_ : kDefaultGroupAccess;
        g.options = d.options;
        // Only an access text that the header gave shows among the options; the default is applied
        // without being listed.
        if (has_section_access_)
            g.options[kAccessOption] = section_access_;
        // Keeps the key instead of a pointer, since groups are still being added before finish_
        // makes these instances.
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
                // An instance is named by prefix and number with nothing between them, so a final
                // digit would blur where the number starts: prefix "p1" with number 2 gives "p12",
                // which also reads as "p" with 12.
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
                    // The upper limit is one below the largest max, as a number must be below max.
                    // The group's own max is applied later, in dynamic_header_.
                    if (!parse_int(n.text, 0, 32766, &num)) {
                        *err = "invalid instance number '" + n.text + "'";
                        return false;
                    }
                    // A number listed twice is kept twice here; finish_ passes over the second.
                    d->initial.push_back(static_cast<int>(num));
                }
            } else {
                // An attribute not known here is no error: it is kept as an option of the group,
                // whereas a template header refuses it.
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
        // Length and depth are tracked separately because the longest name need not be the
        // deepest.
        for (const auto& p : t.params) {
            longest = std::max(longest, p.rel_name.size());
            deepest = std::max(deepest, depth_of(p.rel_name));
        }
        // The extra byte is the dot before the parameter's name, which is not needed when the
        // template has no parameters.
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
        // Walks from the name up through its parents. The name itself is exempt (p != full), so a
        // [group] header may name a dynamic group to give it options; a parameter line below it is
        // still refused, because the dynamic group is then a parent of the parameter.
        for (std::string p = full; !p.empty(); p = parent_of(p)) {
            if (Group* g = s_.group_by_key(lower(p));
                g && (g->dynamic || g->instance) && p != full) {
                *err = full + " lies inside the dynamic group " + g->name;
                return false;
            }
        }
        return true;
    }

    // Handles one parameter line in steps that build on each other: the value is normalized first,
    // the options are collected, the access text is settled from them, and the constraint is
    // tested on the normalized value. Only then does the parameter go to the template or the
    // store.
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
        // In a template only the relative name can be measured. The full names depend on the
        // dynamic group and are measured in instance_names_fit_.
        if (section_ == Section::Template) {
            if (!name_fits(name, err))
                return false;
            return template_param_(
                {name, type, value, access, options, constraint, constant, s_.reading_}, err);
        }
        Param p;
        // The name on the line may itself have several components, so the full path is tested
        // again: a part between the group and the last component could be a dynamic group.
        p.name = group_ + "." + name;
        if (!name_fits(p.name, err) || !static_path_(p.name, err))
            return false;
        p.type = type;
        // The default and the current value start out the same.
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
        // Without a "type" option the constraint stays as constructed and no check is made.
        auto option = options.find("type");
        if (option == options.end())
            return true;
        if (!parse_constraint(type, option->second, constraint, err))
            return false;
        std::string why;
        // Tests the normalized value, while the message quotes the text as written in the file, so
        // that it can be found there.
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
        // This byte separates name from value in the legacy form, so it may not occur inside a
        // value. The text is tested as written, before it is normalized.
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
        // Tokens 0 to 2 are name, type and value. "const" may stand anywhere among the options,
        // and repeating it changes nothing, while an option given twice is refused.
        for (size_t i = 3; i < t.size(); ++i) {
            if (t[i].is("const")) {
                *constant = true;
                continue;
            }
            // An eq of 0 is a pair with nothing before the '=', such as "=5".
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
        // An option with an empty text is valid and wins as well: the parameter then has an empty
        // access text, not the section's or the default.
        if (auto a = options->find(kAccessOption); a != options->end()) {
            if (!valid_access_text(a->second, err))
                return false;
            *access = a->second;
        } else if (has_section_access_) {
            (*options)[kAccessOption] = *access;
        }
        return true;
    }

    // Adds a parameter to the template opened last. Names are compared without regard to case, as
    // they are for parameters in the store.
    bool template_param_(TemplateParam param, std::string* err)
    {
        Template& tp = s_.templates_.at(templ_);
        for (const auto& existing : tp.params)
            if (g_ascii_strcasecmp(existing.rel_name.c_str(), param.rel_name.c_str()) == 0) {
                *err = "parameter " + param.rel_name + " is already defined in template " + templ_;
                return false;
            }
        // A trial only, the result is dropped: a default that cannot be encoded is reported at its
        // own line instead of when an instance is made from the template.
        std::string enc;
        if (!encode_value(param.type, param.def, &enc)) {
            *err = "the value of " + param.rel_name + " is too long";
            return false;
        }
        tp.params.push_back(std::move(param));
        return true;
    }

    // Makes the instances that the [dynamic] headers asked for, in file order. The first failure
    // refuses the whole file.
    bool finish_(std::string* err)
    {
        for (const auto& [key, numbers] : dynamic_initial_) {
            Group* g = s_.group_by_key(key);
            for (int n : numbers) {
                std::string created;
                // Covers a number that the header lists twice.
                if (g->instances.count(n))
                    continue;
                if (s_.create_instance(*g, n, &created) != kStatusOk) {
                    *err = "cannot create instance " + std::to_string(n) + " of " + g->name;
                    return false;
                }
                // create_instance changes the store's groups, so the pointer is fetched anew by
                // key instead of being relied on across the call.
                g = s_.group_by_key(key);
            }
        }
        return true;
    }

    Store& s_;
    std::string file_;
    Section section_ = Section::None;
    // Full name of the open group, put before parameter names; meaningful only while section_ is
    // Group, as templ_ is only for Template.
    std::string group_;
    std::string templ_;
    std::string section_access_;
    bool has_section_access_ = false;
    // The lower-cased key of each dynamic group in this file with the instance numbers its header
    // listed.
    std::vector<std::pair<std::string, std::vector<int>>> dynamic_initial_;
};

// Returns false with error filled in when the file cannot be read or is refused. A file that
// cannot be read fails before the store is touched.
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
    // While undo_ is set, the reader notes in it what has to be taken back. It points to a local,
    // so it must be cleared before this function returns; no return may be added in between.
    undo_ = &undo;
    DefinitionsReader reader(*this, path);
    const bool ok = reader.read(content, error);
    undo_ = nullptr;
    // Back to no place, so that later additions are not put down to this file.
    reading_ = {};
    if (!ok)
        roll_back(undo);
    structure_changed();
    // Comes last, after all calls that could change the flag: loading definitions does not count
    // as a change, but one that was pending before the load still does.
    dirty_ = was_dirty;
    return ok;
}

// Takes back what the file noted in undo. Options are restored by moving them out, so undo is used
// up afterwards.
void Store::roll_back(Undo& undo)
{
    for (auto& [key, options] : undo.options)
        if (Group* g = group_by_key(key))
            g->options = std::move(options);
    for (size_t i = 0; i < undo.params.size(); ++i)
        if (auto p = params_.find(undo.params[i]); p != params_.end())
            params_.erase(p);
    // Goes backwards so that a group made after its parent is removed while the parent can still
    // be found: with "a" and then "a.b" noted, "a.b" leaves the children of "a" before "a" itself
    // goes.
    for (size_t i = undo.groups.size(); i-- > 0;) {
        auto g = groups_.find(undo.groups[i]);
        if (g == groups_.end())
            continue; // an instance that its own failed creation took away
        // Has to precede the erase below, which ends the life of the entry whose key and parent
        // are used here.
        if (Group* parent = group_by_key(g->second.parent))
            parent->children.erase(g->first);
        groups_.erase(g);
    }
    // No group loaded earlier can depend on these, since a dynamic group is accepted only when its
    // template is already defined.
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
        DirPtr d(opendir(path.c_str()));
        if (!d) {
            errors->push_back({path, 0, std::strerror(errno)});
            return false;
        }
        while (struct dirent* e = readdir(d.get())) {
            std::string n = e->d_name;
            // The size test comes first because size() - 5 would wrap for a shorter name.
            // "net.defs" is taken; ".defs" and the hidden ".net.defs" are not.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".defs") == 0 && n[0] != '.')
                files.push_back(path + "/" + n);
        }
        // readdir gives no fixed order, but a file may use templates of those before it. The order
        // is by bytes, so "10-a.defs" loads before "9-b.defs".
        std::sort(files.begin(), files.end());
    } else {
        // A path that is not a directory is taken whatever its name ends in.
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

} // namespace vtd
