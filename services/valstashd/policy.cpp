// The declared targets and their rights, indexed from the library's mapping tree.
#include "policy.h"

#include "vlog.h"

#include "contract/dbus_names.h"
#include "contract/paths.h"
#include "contract/writeonly.h"

#include <vantrel/auth.h>
#include <vantrel/mapping.h>

#include "owners.h"

#include <glib/gstdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsd {

namespace {

using vt::contract::kLegacyInterface;
using vt::contract::kMappingDirs;
// The method name sync_of falls back on when a declaration gives none of its own.
constexpr const char* kSyncMethod = vt::contract::kSync;
constexpr const char* kGroupFile = "/etc/group";
constexpr const char* kPasswdFile = "/etc/passwd";
// Changes come in bursts (a file written in pieces, several files installed): one reload after
// the burst.
constexpr guint kReloadDelayMs = 100;

// Joins the parts with a zero byte, which no C string can contain, so different parts cannot give
// the same key: "ab" with "c" differs from "a" with "bc". The result must be handled by its
// length, since as a C string it would end after the first part. No part may be null.
std::string join(std::initializer_list<const char*> parts)
{
    std::string k;
    // A flag is used because testing for an empty key would drop the separator after an empty
    // first part, and "" with "x" would then equal "x" alone.
    bool first = true;
    for (const char* p : parts) {
        if (!first)
            k.push_back('\0');
        first = false;
        k += p;
    }
    return k;
}

// A missing accessControl becomes an empty string, so the rule still exists and refusing_rule
// still puts it to the library's access check.
Rule rule_of(std::string name, GSList* options)
{
    const char* access = option_get_value(options, "accessControl");
    return Rule{std::move(name), access ? access : "",
                vt::contract::is_writeonly_type(option_get_value(options, "type"))};
}

using Index = std::array<std::unordered_map<std::string, Declared>, 6>;
using Sink = std::function<void(Policy::Part)>;

// Files one declaration under its target and key. Several parameters may map to the same key;
// their rules then pile up in one entry instead of replacing each other, and refusing_rule tests
// them all. The target's numeric value picks the map, so a new target needs a larger array.
void add(Index& index, const Policy::Part& part)
{
    Declared& d = index[size_t(part.target)][part.key];
    d.rules.push_back(part.rule);
    if (!part.sync.empty())
        d.sync_methods.insert(part.sync);
}

// The service and object of a method, when it has both (the library sends nothing otherwise).
bool destination(Method* method, const char** service, const char** object)
{
    DbusInfo* info = method ? method_get_dbus_info(method) : nullptr;
    *service = info ? dbus_info_get_name(info) : nullptr;
    *object = info ? dbus_info_get_object(info) : nullptr;
    return *service && *object;
}

// The sync items a write carries for a sync method: in a property write the method's own
// interface and name when it has them, in a group request always the legacy interface's Sync.
std::string sync_of(Method* method, bool own_names)
{
    const char *service, *object;
    if (!destination(method, &service, &object))
        return {};
    // The D-Bus info can be used without a check because destination() has just found a service
    // and an object in it.
    const char* interface =
        own_names ? dbus_info_get_interface(method_get_dbus_info(method)) : nullptr;
    const char* name = own_names ? method_get_name(method) : nullptr;
    return Policy::sync_key(service, object, interface ? interface : kLegacyInterface,
                            name ? name : kSyncMethod);
}

// Folds ASCII letters only and so does not depend on the locale. The return copies the text before
// the GLib string is freed.
std::string lower(const std::string& s)
{
    vt::CharPtr l(g_ascii_strdown(s.c_str(), -1));
    return l.get();
}

// Where a declaration comes from: the group (its methods and options), or one of its
// parameters by the key lookups use (the legacy name when it has one), letter case aside.
std::string origin_of(const std::string& group, const char* key = nullptr)
{
    return lower(group) + (key ? "\n" + lower(key) : std::string());
}

// A method without a service or an object adds no declaration, so nothing can be found under its
// target.
void add_group_method(const Sink& sink, Target target, Method* method, const Rule& rule,
                      const std::string& sync, const std::string& origin)
{
    const char *service, *object;
    if (destination(method, &service, &object))
        sink({target, Policy::group_key(service, object), rule, sync, origin});
}

// Walks the tree from a group down to its children and hands each declaration to the sink.
// judge_version collects the parts of one file with it and load() indexes the merged tree with it,
// so both see declarations built in the same way.
void index_node(Node* node, const Sink& sink)
{
    GString* group_name = node_get_full_group_name(node);
    const std::string group = group_name->str;
    g_string_free(group_name, TRUE);
    // This rule covers listing, adding and removing instances. Each parameter below gets a rule
    // from its own options.
    const Rule group_rule = rule_of(group, node_get_legacy_options(node));
    const std::string group_origin = origin_of(group);
    const std::string group_sync = sync_of(node_get_sync_method(node), false);
    // Listing passes an empty sync method, while adding and removing carry the group's.
    add_group_method(sink, Target::List, node_get_list_method(node), group_rule, {}, group_origin);
    add_group_method(sink, Target::Add, node_get_create_method(node), group_rule, group_sync,
                     group_origin);
    add_group_method(sink, Target::Remove, node_get_delete_method(node), group_rule, group_sync,
                     group_origin);

    // These are meaningful only where gets or sets is true. The get and set methods belong to the
    // group, so they are looked up once and shared by all its parameters.
    const char *get_service, *get_object, *set_service, *set_object;
    const bool gets = destination(node_get_get_method(node), &get_service, &get_object);
    const bool sets = destination(node_get_set_method(node), &set_service, &set_object);
    for (GSList* l = node_get_mappings(node); l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        const char* name = mapping_get_name(m);
        const char* legacy = mapping_get_legacy_name(m);
        // Without a name there is no entry key, so such a mapping yields no part even if it has a
        // legacy name.
        if (!name)
            continue;
        // The rule and the origin use the legacy name where there is one, but the entry keys below
        // use the plain name. With legacy name "Mtu" and name "mtu" in group "Net.Lan" the rule is
        // called "Net.Lan.Mtu" while the entry key ends in "mtu".
        const char* key = legacy ? legacy : name;
        const Rule rule = rule_of(group + "." + key, mapping_get_legacy_options(m));
        const std::string origin = origin_of(group, key);
        // One mapping can give up to three parts: its own property, an entry of the group's get
        // method and an entry of its set method. They do not depend on each other.
        if (Property* p = mapping_get_property(m)) {
            DbusInfo* info = property_get_dbus_info(p);
            const char* service = info ? dbus_info_get_name(info) : nullptr;
            const char* object = info ? dbus_info_get_object(info) : nullptr;
            const char* interface = info ? dbus_info_get_interface(info) : nullptr;
            const char* property = property_get_name(p);
            // All four are needed, as property_key builds strings from them and a null pointer
            // must not get there.
            if (service && object && interface && property)
                sink({Target::Property, Policy::property_key(service, object, interface, property),
                      rule, sync_of(mapping_get_sync_method(m), true), origin});
        }
        if (gets)
            sink({Target::GetEntry,
                  Policy::entry_key(get_service, get_object, name),
                  rule,
                  {},
                  origin});
        // Entries written through the group's set method carry the group's sync method, not the
        // one of the mapping, which serves the property write above.
        if (sets)
            sink({Target::SetEntry, Policy::entry_key(set_service, set_object, name), rule,
                  group_sync, origin});
    }
    for (GSList* l = node_get_children(node); l; l = l->next)
        index_node(static_cast<Node*>(l->data), sink);
}

// The origins a tree declares anything for: its groups with options and its parameters.
void origins_of(Node* node, std::unordered_set<std::string>* out)
{
    GString* group_name = node_get_full_group_name(node);
    const std::string group = group_name->str;
    g_string_free(group_name, TRUE);
    if (node_get_legacy_options(node) || node_get_list_method(node) ||
        node_get_create_method(node) || node_get_delete_method(node))
        out->insert(origin_of(group));
    for (GSList* l = node_get_mappings(node); l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        const char* legacy = mapping_get_legacy_name(m);
        const char* name = mapping_get_name(m);
        // Chooses the key as index_node does, legacy name first. The two must agree, or load()
        // would take a parameter that is still declared for a dropped one.
        if (legacy || name)
            out->insert(origin_of(group, legacy ? legacy : name));
    }
    for (GSList* l = node_get_children(node); l; l = l->next)
        origins_of(static_cast<Node*>(l->data), out);
}

// Stands in for a parse result, since the reader reports none: a fresh root that is still bare
// after reading means that nothing was taken in. A well-formed file that declares nothing looks
// the same.
bool declares_nothing(Node* root)
{
    return !node_get_children(root) && !node_get_mappings(root) && !node_get_legacy_options(root) &&
           !node_get_create_method(root) && !node_get_delete_method(root) &&
           !node_get_get_method(root) && !node_get_set_method(root) &&
           !node_get_list_method(root) && !node_get_sync_method(root);
}

// Hands the reader a version of a file held in memory, as a file of its own, so that what is
// judged and what is kept are the same bytes.
void read_version(Node* root, const std::string& bytes, const std::string& path)
{
    // Close-on-exec keeps the descriptor from programs started later. A failed call gives -1,
    // which skips the loop and leads to the fallback below.
    UniqueFd fd(memfd_create("mapping", MFD_CLOEXEC));
    bool written = fd.valid();
    // write() may take only part of the data, so the loop goes on from where the last call ended.
    // With no bytes at all the loop is skipped and an empty file is read.
    for (size_t done = 0; written && done < bytes.size();) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += written ? size_t(n) : 0;
    }
    // Only in this fallback does the tree come from the file on disk, which may by now differ from
    // the bytes passed in.
    if (!written) {
        logmsg(LOG_WARNING, "Cannot hold mapping file %s in memory: %s; reading it in place",
               path.c_str(), std::strerror(errno));
        mapping_deserialize_xml_file(root, path.c_str());
        return;
    }
    // Opening this path gives a new file position at the start, so the descriptor needs no
    // rewinding after the writes. It must stay open until the reader is done, which its owner
    // ensures by closing it on return.
    const std::string at = "/proc/self/fd/" + std::to_string(fd.get());
    mapping_deserialize_xml_file(root, at.c_str());
}

// One version of a file read into a tree of its own: whether the reader found a fault (it
// warns for every one; a document that does not parse yields nothing and no warning), and
// what it declares. Only one tree exists at a time, so each is released before the next.
// valstashd's own pass over a file: the "changes" attribute of each <property> element, which
// the library's reader ignores (docs/mapping-files.md). A file GMarkup cannot read declares none.
void read_change_sources(const std::string& bytes, const std::string& path,
                         std::unordered_map<std::string, ChangeSource>* out)
{
    // The callback below becomes a plain function pointer and so cannot capture anything; what it
    // needs travels through the user data pointer.
    struct Pass {
        const std::string* path;
        std::unordered_map<std::string, ChangeSource>* out;
    } pass{&path, out};
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext* ctx, const char* element, const char** names,
                              const char** values, gpointer data, GError**) {
        if (std::strcmp(element, "property") != 0)
            return;
        auto* p = static_cast<Pass*>(data);
        const char *dbus = nullptr, *object = nullptr, *interface = nullptr, *name = nullptr,
                   *changes = nullptr;
        // GMarkup passes attribute names and values as two parallel arrays ended by a null
        // pointer, so one index serves both.
        for (size_t i = 0; names[i]; ++i) {
            const std::pair<const char*, const char**> known[] = {{"dbus", &dbus},
                                                                  {"object", &object},
                                                                  {"interface", &interface},
                                                                  {"name", &name},
                                                                  {"changes", &changes}};
            for (const auto& [attr, slot] : known)
                if (std::strcmp(names[i], attr) == 0)
                    *slot = values[i];
        }
        // An element without "changes" is the ordinary case and passes silently, as does one that
        // lacks a part of the property key.
        if (!changes || !dbus || !object || !interface || !name)
            return;
        ChangeSource source;
        if (!Policy::parse_change_source(changes, &source)) {
            int line = 0;
            g_markup_parse_context_get_position(ctx, &line, nullptr);
            logmsg(LOG_WARNING,
                   "%s:%d: changes=\"%s\" is none of signals, writes, poll:MS (100 to 3600000); "
                   "the property is taken to signal",
                   p->path->c_str(), line, changes);
            return;
        }
        // Signals is what a property without an entry is taken to do, so only the other two kinds
        // are stored. If several elements name the same property, the last stored kind wins.
        if (source.kind != ChangeSource::Signals)
            (*p->out)[Policy::property_key(dbus, object, interface, name)] = source;
    };
    GMarkupParseContext* ctx =
        g_markup_parse_context_new(&parser, G_MARKUP_IGNORE_QUALIFIED, &pass, nullptr);
    if (!g_markup_parse_context_parse(ctx, bytes.data(), gssize(bytes.size()), nullptr))
        logmsg(LOG_DEBUG, "%s: change sources not read", path.c_str());
    g_markup_parse_context_free(ctx);
}

// The three outcomes load() tells apart: not parsed, parsed with faults, and parsed without. A
// faulty version always counts as parsed.
struct VersionRead {
    bool parsed = false;
    bool faulty = false;
    std::vector<Policy::Part> parts;
    std::unordered_set<std::string> origins;
};

// Reads one version into a throwaway tree, counting the reader's warnings in place of logging
// them, and keeps what the tree declares.
VersionRead judge_version(const std::string& bytes, const std::string& path)
{
    VersionRead v;
    int warnings = 0;
    // The reader's own messages are logged once, when the merged tree is read.
    const guint handler = g_log_set_handler(
        nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
            ++*static_cast<int*>(count);
        },
        &warnings);
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    read_version(root, bytes, path);
    // Must come before the return, because the handler holds a pointer to the local counter. It
    // also lets later warnings reach the log again.
    g_log_remove_handler(nullptr, handler);
    // A warning proves that the reader got into the document. No warning and a bare tree means not
    // parsed; two warnings and a bare tree means parsed but faulty.
    v.parsed = warnings > 0 || !declares_nothing(root);
    v.faulty = warnings > 0;
    // Both walks read the tree, so they have to finish before it is freed below.
    index_node(root, [&](Policy::Part part) { v.parts.push_back(std::move(part)); });
    origins_of(root, &v.origins);
    mappingdata_free(data);
    return v;
}

// The mapping files as the registry finds them: each directory in turn (the writable one when
// it may be read), its entries in the order the directory gives them.
std::vector<std::string> mapping_files()
{
    std::vector<std::string> files;
    for (const char* dir_path : kMappingDirs) {
        // Comparing pointers is enough, as dir_path is itself an element of the array. The first
        // directory is tried without the access test; the others are skipped when they cannot be
        // read.
        if (dir_path != kMappingDirs[0] && g_access(dir_path, R_OK) != 0)
            continue;
        GDir* dir = g_dir_open(dir_path, 0, nullptr);
        // A directory that does not exist or cannot be opened adds no files and is no error.
        if (!dir)
            continue;
        while (const char* entry = g_dir_read_name(dir)) {
            std::string file = std::string(dir_path) + G_DIR_SEPARATOR + entry;
            // A symbolic link to a regular file passes this test too; directories and other names
            // do not.
            if (g_str_has_suffix(file.c_str(), ".xml") &&
                g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR))
                files.push_back(std::move(file));
        }
        g_dir_close(dir);
    }
    return files;
}

} // namespace

Policy::Policy() = default;

// The timer and the monitors hold a bare pointer to this object, so they have to go first.
// Handlers are disconnected before the monitor is released, because another reference could keep
// it alive and still emitting.
Policy::~Policy()
{
    if (reload_source_)
        g_source_remove(reload_source_);
    for (GFileMonitor* m : monitors_) {
        g_signal_handlers_disconnect_by_data(m, this);
        g_file_monitor_cancel(m);
        g_object_unref(m);
    }
    auth_cleanup();
}

void Policy::start()
{
    // Runs at once and not through the timer, so find() has answers when start() returns.
    // on_reloaded is not called for this first load.
    load();
    for (const char* dir : kMappingDirs)
        watch(dir, true, false);
    // Both account databases rebuild the library's user table.
    watch(kGroupFile, false, true);
    watch(kPasswdFile, false, true);
}

// Picks a version of each file, reads all picked versions into one tree and builds a new index
// from it. A version without faults becomes the file's last good one; a version that does not
// parse gives way to the last good one; a faulty one is used, with the declarations it dropped
// held over.
void Policy::load()
{
    // The version of each file that goes into the tree, with its path.
    std::vector<std::pair<std::string, std::string>> chosen;
    std::vector<Part> kept; // declarations of last good versions that stay beside
    // Built afresh, so a file that is gone or cannot be read loses its remembered state, the last
    // good version included.
    std::unordered_map<std::string, FileState> files;
    for (const std::string& path : mapping_files()) {
        gchar* raw = nullptr;
        gsize size = 0;
        if (!g_file_get_contents(path.c_str(), &raw, &size, nullptr))
            continue; // as the reader skips a file it cannot open
        const vt::CharPtr owned(raw);
        std::string bytes(raw, size);
        FileState state;
        if (auto it = files_.find(path); it != files_.end())
            state = std::move(it->second);
        // Reloads are set off by changes to any file, so this limits the warnings below to the
        // reload in which this file's own bytes changed. A file that is empty when first seen
        // equals the empty initial state and is not warned about.
        const bool changed = state.seen != bytes;
        state.seen = bytes;
        VersionRead v = judge_version(bytes, path);
        const bool has_good = !state.good.empty();
        if (!v.parsed) {
            if (changed)
                logmsg(LOG_WARNING, "Mapping file %s does not parse; %s", path.c_str(),
                       has_good ? "its last good version stays in force"
                                : "it declares nothing until it does");
            if (has_good)
                chosen.emplace_back(path, state.good);
        } else if (!v.faulty) {
            // The declarations are kept along with the bytes, so that a later faulty version can
            // be compared with them without reading the good one again.
            state.good = bytes;
            state.good_parts = std::move(v.parts);
            chosen.emplace_back(path, std::move(bytes));
        } else {
            // The good version is left as it was. If it declares A and B and the faulty one only
            // A, then A comes from the new bytes and B from the held declarations.
            chosen.emplace_back(path, std::move(bytes));
            size_t held = 0;
            for (const Part& part : state.good_parts) {
                // Compared by origin and not by key, so a parameter that moved to another D-Bus
                // object is not also held at its old place.
                if (v.origins.count(part.origin))
                    continue;
                kept.push_back(part);
                ++held;
            }
            if (changed && held)
                logmsg(LOG_WARNING,
                       "Mapping file %s has faults; what its last good version declares for the "
                       "parameters and groups it drops stays in force (%zu declarations)",
                       path.c_str(), held);
        }
        files.emplace(path, std::move(state));
    }
    files_ = std::move(files);

    Index index;
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    // One tree for all files lets the library merge them as it does for its own use. No handler is
    // set now, so the reader's warnings reach the log.
    for (const auto& [path, version] : chosen)
        read_version(root, version, path);
    index_node(root, [&](Part part) { add(index, part); });
    mappingdata_free(data);
    // Held declarations join whatever the tree has under the same key. Both rules then apply,
    // which can narrow access but not widen it.
    for (const Part& part : kept)
        add(index, part);
    // Replaces the index in one step after it is complete. Pointers handed out by find() before
    // this must not be used afterwards.
    index_ = std::move(index);
    changes_.clear();
    for (const auto& [path, version] : chosen)
        read_change_sources(version, path, &changes_);
    logmsg(LOG_INFO, "Mappings declare %zu properties, %zu group entries and %zu dynamic groups",
           index_[size_t(Target::Property)].size(),
           index_[size_t(Target::GetEntry)].size() + index_[size_t(Target::SetEntry)].size(),
           index_[size_t(Target::List)].size());
}

// A path that cannot be watched is logged and passed over, so the service still runs but does not
// notice changes there.
void Policy::watch(const char* path, bool directory, bool group_database)
{
    GFile* file = g_file_new_for_path(path);
    GError* error = nullptr;
    // A file is watched by its inode as well as by its name: a write through another link (a
    // bind mount of the account databases) changes it too.
    GFileMonitor* m =
        directory ? g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error)
                  : g_file_monitor_file(file, G_FILE_MONITOR_WATCH_HARD_LINKS, nullptr, &error);
    g_object_unref(file);
    if (!m) {
        logmsg(LOG_WARNING, "Cannot watch %s: %s", path, error ? error->message : "no monitor");
        g_clear_error(&error);
        return;
    }
    g_signal_connect(m, "changed",
                     group_database ? G_CALLBACK(on_group_changed) : G_CALLBACK(on_changed), this);
    // The list owns the reference; a monitor released here would stop reporting. The destructor
    // gives it up.
    monitors_.push_back(m);
}

void Policy::on_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self)
{
    auto* p = static_cast<Policy*>(self);
    // Each event starts the wait again. With events at 0, 40 and 90 ms the reload runs at about
    // 190 ms, once.
    if (p->reload_source_)
        g_source_remove(p->reload_source_);
    p->reload_source_ = g_timeout_add(
        kReloadDelayMs,
        [](gpointer self) -> gboolean {
            auto* p = static_cast<Policy*>(self);
            // The source ends when this function returns, so its id is cleared first; otherwise a
            // later event or the destructor would try to remove a source that no longer exists.
            p->reload_source_ = 0;
            p->load();
            // Called after load(), so the listener already sees the new index.
            if (p->on_reloaded)
                p->on_reloaded();
            return G_SOURCE_REMOVE;
        },
        p);
}

void Policy::on_group_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self)
{
    // The user table holds each user's groups, from the password and group databases.
    auth_cleanup();
    // Builds the table again after the old one was dropped, in that order. The index stays as it
    // is, since rules name no users' memberships; the listener is still told, because what a rule
    // grants may have changed.
    auth_init();
    auto* p = static_cast<Policy*>(self);
    if (p->on_reloaded)
        p->on_reloaded();
}

// Null means that nothing is declared under this key. Otherwise the pointer leads into the index
// and holds only until the next load().
const Declared* Policy::find(Target target, const std::string& key) const
{
    const auto& map = index_[size_t(target)];
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The order of the parts is part of the key, so lookups must build theirs with these same
// functions. Property and sync keys have the same shape, but sync keys are stored as values and
// not in the index.
std::string Policy::property_key(const std::string& service, const std::string& object,
                                 const std::string& interface, const std::string& property)
{
    return join({service.c_str(), object.c_str(), interface.c_str(), property.c_str()});
}

std::string Policy::entry_key(const std::string& service, const std::string& object,
                              const std::string& entry)
{
    return join({service.c_str(), object.c_str(), entry.c_str()});
}

std::string Policy::group_key(const std::string& service, const std::string& object)
{
    return join({service.c_str(), object.c_str()});
}

std::string Policy::sync_key(const std::string& service, const std::string& object,
                             const std::string& interface, const std::string& method)
{
    return join({service.c_str(), object.c_str(), interface.c_str(), method.c_str()});
}

// Every rule has to grant the mode; the first that does not is returned, and null means access is
// granted. The pointer leads into d and lives no longer than it.
const Rule* Policy::refusing_rule(const Declared& d, Mode mode, uid_t uid)
{
    // Root passes before its groups are fetched, whatever the rules say.
    if (uid == 0)
        return nullptr;
    GList* groups = auth_get_grouplist_for_uid(unsigned(uid));
    const Rule* refused = nullptr;
    for (const Rule& r : d.rules) {
        if (!auth_verify_access(unsigned(mode), r.access.c_str(), groups)) {
            // Leaves the loop instead of returning, so that the group list is freed on this path
            // as well.
            refused = &r;
            break;
        }
    }
    g_list_free_full(groups, g_free);
    return refused;
}

bool Policy::parse_change_source(const std::string& text, ChangeSource* out)
{
    if (text == "signals" || text == "writes") {
        out->kind = text == "signals" ? ChangeSource::Signals : ChangeSource::Writes;
        out->poll_ms = 0;
        return true;
    }
    // Length 5 is "poll:" with no number. Length 12 leaves room for seven digits, as many as
    // 3600000 has, so the sum below reaches 9999999 at most and cannot overflow.
    if (text.rfind("poll:", 0) != 0 || text.size() == 5 || text.size() > 12)
        return false;
    unsigned ms = 0;
    for (size_t i = 5; i < text.size(); ++i) {
        // Only digits pass, so a sign, a space or a unit such as "250ms" is refused.
        if (text[i] < '0' || text[i] > '9')
            return false;
        // For "poll:250" ms goes from 2 to 25 to 250.
        ms = ms * 10 + unsigned(text[i] - '0');
    }
    // The number is judged before anything is stored, so a refused text leaves *out unchanged.
    if (ms < 100 || ms > 3600000)
        return false;
    out->kind = ChangeSource::Poll;
    out->poll_ms = ms;
    return true;
}

// One write-only declaration is enough: when several parameters share a key, the strictest of them
// decides for all.
bool Policy::writeonly(const Declared& d)
{
    for (const Rule& r : d.rules)
        if (r.writeonly)
            return true;
    return false;
}

} // namespace vsd
