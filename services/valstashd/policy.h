// What valstashd may do on a peer's behalf: the D-Bus targets the mapping files declare, and
// the rights and write-only flags of the parameters and groups behind them.
//
// The mapping files are read as the library's registry reads them (both directories, in its
// order, through its reader), after any change in either directory, and an index of copies is
// built from the tree, so a request is checked with one hash lookup and no pointer into a tree
// outlives a load. The index holds exactly the targets the library's cache client can build from
// the tree: nothing else is ever forwarded.
//
// Rights never widen because a file is being rewritten or has a fault: each file is read on its
// own first, and its last version read without a fault is kept. A version that does not parse
// is replaced by that last good one in the tree; a version that parses with faults is used, and
// what the last good version declares for each parameter or group that the faulty one drops
// stays in force beside it (every declaration's rules must grant a right, so keeping one more
// only narrows).
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vsd {

// Who may use one declared target: a parameter or a group that declares it.
struct Rule {
    std::string name;   // its full legacy name, for messages
    std::string access; // its "accessControl" option; "" when it has none (root only)
    bool writeonly = false;
};

struct Declared {
    std::vector<Rule> rules; // every parameter or group that declares the target
    // The sync methods a write of the target may name (keys of Policy::sync_key).
    std::unordered_set<std::string> sync_methods;
};

// How valstashd learns of a declared property's changes, from the "changes" attribute of its
// <property> element, which the library's reader does not read: "signals" (the default: the
// service emits PropertiesChanged), "writes" (it never signals: only writes through
// valstashd are seen) or "poll:MS" (it never signals: valstashd reads it every MS ms).
struct ChangeSource {
    enum Kind { Signals, Writes, Poll } kind = Signals;
    unsigned poll_ms = 0;
};

// What a request reaches; the key of each kind is given by Policy::*_key.
enum class Target { Property, GetEntry, SetEntry, List, Add, Remove };

// The access modes of the library's access control.
enum class Mode : unsigned { Read = 0, Write = 1, Create = 2, Delete = 3 };

class Policy {
  public:
    Policy();
    ~Policy();
    Policy(const Policy&) = delete;
    Policy& operator=(const Policy&) = delete;

    // Loads the mappings and watches both directories and the group database; the reactions
    // run in the default main context.
    void start();
    // Called after a reload of the mappings or of the account databases (never by start):
    // whoever decided rights before decides them again.
    std::function<void()> on_reloaded;

    // The declaration of a target, or nullptr when no mapping declares it.
    const Declared* find(Target target, const std::string& key) const;

    static std::string property_key(const std::string& service, const std::string& object,
                                    const std::string& interface, const std::string& property);
    static std::string entry_key(const std::string& service, const std::string& object,
                                 const std::string& entry);
    static std::string group_key(const std::string& service, const std::string& object);
    static std::string sync_key(const std::string& service, const std::string& object,
                                const std::string& interface, const std::string& method);

    // The first rule that does not grant mode to uid (by the group database), or nullptr when
    // every rule grants it. Root passes every rule.
    static const Rule* refusing_rule(const Declared& d, Mode mode, uid_t uid);
    // Every declared property, by property_key.
    const std::unordered_map<std::string, Declared>& properties() const
    {
        return index_[size_t(Target::Property)];
    }
    // Every declaration of a kind of target, by its key.
    const std::unordered_map<std::string, Declared>& declared(Target target) const
    {
        return index_[size_t(target)];
    }
    // The declared change sources of properties (by property_key) that do not signal.
    const std::unordered_map<std::string, ChangeSource>& change_sources() const { return changes_; }
    // A "changes" attribute's value read; false for a value that is none of the three.
    static bool parse_change_source(const std::string& text, ChangeSource* out);
    // True when a rule marks the value write-only.
    static bool writeonly(const Declared& d);

    // What one declaration adds to the index, and the parameter or group it comes from.
    struct Part {
        Target target;
        std::string key;
        Rule rule;
        std::string sync;
        std::string origin; // group and parameter key, lower-cased; group alone for its methods
    };

  private:
    struct FileState {
        std::string good;             // the last version read without a fault ("" for none)
        std::vector<Part> good_parts; // what it declares
        std::string seen;             // the version read last, so a fault is logged once
    };
    void load();
    void watch(const char* path, bool directory, bool group_database);
    static void on_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self);
    static void on_group_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self);

    std::array<std::unordered_map<std::string, Declared>, 6> index_;
    std::unordered_map<std::string, ChangeSource> changes_;
    std::unordered_map<std::string, FileState> files_; // by path
    std::vector<GFileMonitor*> monitors_;
    guint reload_source_ = 0;
};

} // namespace vsd
