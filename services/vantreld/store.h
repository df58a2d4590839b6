// The parameter store: groups, parameters, dynamic groups and their templates, with lookups by
// name, the listings the protocol serves, instance creation and deletion (store.cpp), the
// definitions reader (definitions.cpp) and the state file (state_file.cpp). names.h and files.h
// hold what these share about names and files.
//
// Names are dotted paths below "root". A name that does not start with "root" gets "root." put
// in front; below "root" lookups ignore ASCII letter case, while answers always carry the names
// as the definitions wrote them.
//
// Everything a file brings is held to what the protocol can carry (see the limits below), and a
// file is read in one pass against the live store: what a refused file had added is taken back,
// so reading costs the file, never a copy of the store.
#pragma once

#include "legacy/protocol.h"
#include "values.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vtd {

// What the protocol can carry, so what a definitions, group or state file may bring. Longer or
// deeper is a fault of the file's line. A request frame counts its length in 16 bits: a name must
// fit a get request (the request with the fewest bytes besides the name) to be asked for at all,
// and an option's text travels as a string of 16-bit length in its answer.
inline constexpr size_t kMaxNameBytes = vt::legacy::kMaxRequest - vt::legacy::kMinRequest - 10;
inline constexpr size_t kMaxOptionTextBytes = 0xFFFF;
// Components of a name, "root" counted. Far beyond any device's tree, and small enough that the
// groups a name implies (each holding its full name) stay a small multiple of the line.
inline constexpr size_t kMaxNameDepth = 64;
// A definitions, group or state file is read whole into memory; a larger one is refused.
inline constexpr size_t kMaxFileBytes = 64u << 20;

// Where a definition came from: a file of Store::declared_file (0: none) and its line. It is
// not part of what is defined: the same definitions read from other files or lines are the same
// content (same_content), so any two compare equal.
struct Declared {
    uint32_t file = 0;
    uint32_t line = 0;

    bool operator==(const Declared&) const { return true; }
};

struct Param {
    std::string name; // full dotted name as defined
    std::string short_name;
    std::string type;    // custom type name
    std::string def;     // default value, in the type's text form
    std::string value;   // current value, in the type's text form
    std::string encoded; // the encoded element of value
    std::string access;  // access-control text
    std::map<std::string, std::string> options;
    Constraint constraint; // from its "type" option
    bool constant = false;
    Declared declared;

    bool operator==(const Param&) const = default;
};

struct TemplateParam {
    std::string rel_name; // dotted name below the instance group
    std::string type;
    std::string def;
    std::string access;
    std::map<std::string, std::string> options;
    Constraint constraint;
    bool constant = false;
    Declared declared;

    bool operator==(const TemplateParam&) const = default;
};

struct Template {
    std::string name;
    std::vector<TemplateParam> params;

    bool operator==(const Template&) const = default;
};

struct Group {
    std::string name; // full dotted name as defined
    std::string short_name;
    std::string parent;             // key of the parent group; empty for root
    std::set<std::string> children; // keys of the direct child groups
    std::map<std::string, std::string> options;
    // A dynamic group: instances <prefix><n> made from the template.
    bool dynamic = false;
    std::string templ;
    std::string prefix = "I";
    std::string access; // create and delete rights of its instances
    int max_instances = 1000;
    std::set<int> instances;
    // An instance of a dynamic group.
    bool instance = false;
    int number = -1;
    std::string dynamic_key; // key of its dynamic group
    Declared declared;       // its section, or the line whose name made it

    bool operator==(const Group&) const = default;
};

// Creating and deleting instances ends in one of the protocol's statuses, which the daemon
// answers as it is.
using vt::legacy::kStatusCreateRefused;
using vt::legacy::kStatusFailed;
using vt::legacy::kStatusOk;
using vt::legacy::Status;

struct LoadError {
    std::string file;
    int line = 0;
    std::string message;
};

class Store {
  public:
    Store();

    // The key of a name: absolute, lower case below "root".
    static std::string key_of(std::string_view name);
    static std::string absolute(std::string_view name);

    Param* find_param(std::string_view name);
    Group* find_group(std::string_view name);
    Group* group_by_key(const std::string& key);

    // Parameters of the group and all its subgroups in the library's parameter name order;
    // nullptr for an unknown group. Valid until the next change of structure.
    const std::vector<Param*>* params_of(std::string_view group);
    const std::vector<Group*>* children_of(std::string_view group);

    // The dynamic group that a create names: the group itself or "<group>.<prefix>".
    Group* dynamic_for_create(std::string_view name);
    // Creates instance number (-1: lowest free); kStatusOk with the new instance's last component.
    Status create_instance(Group& dyn, int number, std::string* created);
    Status delete_instance(Group& inst);

    // Checks text by the parameter's type and constraint and sets it in the type's text form;
    // false (with the reason in *why when given) and nothing changed when either refuses it.
    bool set_value(Param& p, const std::string& text, std::string* why = nullptr);

    // Loads a definitions file or every "*.defs" file of a directory (in name order). Each file
    // is applied whole or not at all. Returns false when any file was refused. Only regular files
    // of at most kMaxFileBytes are read (a FIFO or a device is refused without being waited on).
    bool load_definitions(const std::string& path, std::vector<LoadError>* errors);

    // State file: values that differ from their defaults and the instances of dynamic groups.
    // load_state checks the whole file before it changes anything, and applies it in place.
    bool save_state(const std::string& path, std::string* error);
    bool load_state(const std::string& path, std::string* error);

    bool dirty() const { return dirty_; }
    void set_dirty() { dirty_ = true; }
    void clear_dirty() { dirty_ = false; }
    size_t param_count() const { return params_.size(); }
    const Template* find_template(const std::string& name) const
    {
        auto it = templates_.find(name);
        return it == templates_.end() ? nullptr : &it->second;
    }
    // The path of a Declared's file; empty for none.
    std::string_view declared_file(const Declared& d) const
    {
        return d.file == 0 || d.file > files_.size() ? std::string_view()
                                                     : std::string_view(files_[d.file - 1]);
    }

    // The same groups, parameters (with their values) and templates as other.
    bool same_content(const Store& other) const
    {
        return params_ == other.params_ && groups_ == other.groups_ &&
               templates_ == other.templates_;
    }

  private:
    friend class DefinitionsReader;
    // What a definitions file added to the live store and what it changed there, so that a
    // refused file can be taken back exactly.
    // Keys packed in one buffer: a file of many parameters would otherwise leave as many small
    // freed blocks between the store's own, which the daemon's resident set keeps.
    struct Keys {
        std::string bytes;
        std::vector<size_t> ends;
        void push(std::string_view key)
        {
            bytes += key;
            ends.push_back(bytes.size());
        }
        size_t size() const { return ends.size(); }
        std::string_view operator[](size_t i) const
        {
            size_t from = i ? ends[i - 1] : 0;
            return std::string_view(bytes).substr(from, ends[i] - from);
        }
    };
    struct Undo {
        Keys groups; // in the order made
        Keys params;
        std::vector<std::string> templates;
        std::map<std::string, std::map<std::string, std::string>> options; // as before, by key
    };
    void roll_back(Undo& undo);
    Group& ensure_group(const std::string& full);
    bool add_param(Param p, std::string* error);
    void erase_subtree(const std::string& key);
    void structure_changed()
    {
        param_lists_.clear();
        child_lists_.clear();
    }
    bool load_file(const std::string& path, LoadError* error);

    std::map<std::string, Param, std::less<>> params_; // by key
    std::map<std::string, Group, std::less<>> groups_; // by key
    std::map<std::string, Template> templates_;        // by exact name
    std::unordered_map<std::string, std::vector<Param*>> param_lists_;
    std::unordered_map<std::string, std::vector<Group*>> child_lists_;
    Undo* undo_ = nullptr; // set while a definitions file is read
    // The paths of the files read, each once, and the line being read: what ensure_group and
    // add_param record in what they make.
    std::vector<std::string> files_;
    Declared reading_;
    uint32_t file_index(const std::string& path);
    bool dirty_ = false;
};

// The library's parameter name order.
int param_compare(const char* a, const char* b);

} // namespace vtd
