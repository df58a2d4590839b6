// The mapping registry: the one mapping tree of the process, loaded on first use, kept fresh and
// released when idle, and the searches the mapping layer runs on it.
//
// Loading reads the system mapping directory, then the writable one (when the process may read
// it), through the file reader. A load also makes the GIO monitors that are not there yet: one on
// the writable directory (any event releases the tree; with keep_loaded exactly 1 it is read again
// at once), made again after each release unless keep_loaded is set, and one on /etc/passwd (any
// event rebuilds the access-control table), kept for the life of the process. A monitor that
// cannot be made is tried again at the next load. Unless keep_loaded is set, every use removes
// the pending unload timer and starts a new 30-second one in GLib's default main context, so the
// tree is released 30 seconds after its last use; a timer that was replaced while it waited for
// the lock does nothing. The heap is trimmed after each load and release (not after a load from a
// compiled form, which leaves no transient allocations behind).
//
// Where a directory has a usable compiled form (mapping/compiled.h: made by
// vantrel-compile-mappings, fresh by the signature of the directory's files, written by root
// only, and built from exactly the files this process can open), the tree and the warnings come
// from the form instead of the files; the writable directory's form covers both directories.
// Anything else is parsed as before, so what a load gives and logs does not depend on the forms.
// A tree from a form is built per group: its groups at once, the parameters of a group when a
// lookup or a listing of the library's own first reaches it, under the registry lock. A group is
// made once and then left as it is, so a record handed out stays valid as long as the tree, and
// every group, reached early or late, holds what parsing would have given it. An exported call
// that hands the host a pointer into the tree (legacymapping_init, legacymapping_lookup,
// legacymapping_get_dyn_node_from_legacy_name) makes every group still to be made first: from
// any record the host may walk the whole tree and read its lists directly.
//
// Names are resolved through the name index built with each tree (mapping/name_index.h): each
// component of a dotted name is searched in place, so a lookup allocates nothing and costs the
// same whatever the number of groups and files.
//
// Everything below is guarded by registry_lock, a statically initialised recursive mutex, held
// through vt::registry::RegistryLock (registry_core.h). The searches of registry_core.h take the
// held lock as an argument; the exported calls take it themselves and call them. Lock order:
// registry lock first, then the legacy client's global_mutex or auth_lock.
//
// Diagnostics are GLib messages without a domain (vt::log_at, vt::warn).

#include <vantrel/auth.h>
#include <vantrel/cache.h>
#include <vantrel/mapping.h>
#include <vantrel/registry.h>

#include "cache/wire.h"
#include "contract/names.h"
#include "contract/paths.h"
#include "mapping/compiled.h"
#include "mapping/name_index.h"
#include "registry/registry_core.h"
#include "registry/registry_internal.h"
#include "support/support.h"
#include "transport/transport.h"

#include <gio/gio.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kSystemDir = vt::contract::kSystemMappingDir;
constexpr const char* kWritableDir = vt::contract::kWritableMappingDir;
constexpr const char* kPasswdFile = "/etc/passwd";
constexpr guint kUnloadSeconds = 30;
// The unit tests' release delay in milliseconds (vt::registry::set_unload_delay_ms); 0: the 30 s.
std::atomic<unsigned> unload_delay_ms{0};

GRecMutex registry_lock;

// The tree; read without the lock by legacymapping_is_initialized.
std::atomic<MappingData*> mapping_data{nullptr};
// Stored without the lock by legacymapping_init, read under it.
std::atomic<int> monitor_mapping_dir{1};
std::atomic<int> keep_loaded{0};
std::atomic<int> monitor_passwd{1};

// The index of the loaded tree, made and released with it.
vt::mapping::NameIndex* name_index = nullptr;
guint unload_timer = 0;
GFileMonitor* dir_monitor = nullptr;
gulong dir_monitor_handler = 0;
GFileMonitor* pw_monitor = nullptr;
gulong pw_monitor_handler = 0;
GCancellable* cancellable = nullptr;

using vt::CharPtr;
using vt::GStringPtr;
using vt::registry::RegistryLock;

// The registry's diagnostics give an error without a message as the empty text.
const char* error_text(const GError* error)
{
    return vt::error_text(error, "");
}

// "root" and "root.<...>" stay as they are (byte-wise); anything else gets "root." in front.
CharPtr normalise(const char* name)
{
    if (vt::contract::is_absolute(name))
        return CharPtr(g_strdup(name));
    return CharPtr(g_strdup_printf("%s.%s", "root", name));
}

// Every regular "*.xml" entry of the directory, in directory order, as g_dir_read_name and
// g_file_test name and test them: an entry the directory reports as a regular file needs no stat
// of its own, any other (a link, or a file system that does not say) is stat'ed as g_file_test
// does.
void load_mapping_dir(const char* path, Node* root)
{
    DIR* dir = opendir(path);
    if (!dir) {
        // The message is GLib's own, as g_dir_open words it.
        GError* error = nullptr;
        if (GDir* again = g_dir_open(path, 0, &error))
            g_dir_close(again);
        else if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            vt::log_at(G_LOG_LEVEL_CRITICAL, "%s", error_text(error));
        g_clear_error(&error);
        return;
    }
    std::string file(path);
    file += G_DIR_SEPARATOR;
    const size_t prefix = file.size();
    while (const struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        file.resize(prefix);
        file += name;
        if (!g_str_has_suffix(name, ".xml"))
            continue;
        if (entry->d_type == DT_REG || ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) &&
                                        g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)))
            mapping_deserialize_xml_file(root, file.c_str());
    }
    closedir(dir);
}

// Makes the parameters of a group of a tree built per group when they are still to be made,
// and indexes them. Called with the registry lock held.
void make_group(const RegistryLock&, Node* node)
{
    if (vt::mapping::build_group(node) && name_index)
        name_index->add_mappings(node);
}

void index_group(Node* node)
{
    if (name_index)
        name_index->add_mappings(node);
}

// Every group still to be made, before the tree or a record of it goes to the host.
void make_all_groups(const RegistryLock&)
{
    vt::mapping::build_all_groups(index_group);
}

void on_mapping_dir_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer);
void on_passwd_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer);
gboolean on_unload_timeout(gpointer);

GCancellable* shared_cancellable()
{
    if (!cancellable)
        cancellable = g_cancellable_new();
    return cancellable;
}

// Makes a monitor with handler connected to its "changed" signal. On failure nothing is kept and
// the error is handed back, so the next load tries again.
GError* make_monitor(bool directory, const char* path, GCallback handler, GFileMonitor** monitor,
                     gulong* handler_id)
{
    vt::ObjectPtr<GFile> file(g_file_new_for_path(path));
    GError* error = nullptr;
    GFileMonitor* m = directory ? g_file_monitor_directory(file.get(), G_FILE_MONITOR_WATCH_MOVES,
                                                           shared_cancellable(), &error)
                                : g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES,
                                                      shared_cancellable(), &error);
    if (!m || error) {
        if (m)
            g_object_unref(m);
        return error ? error : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no monitor");
    }
    *monitor = m;
    *handler_id = g_signal_connect(m, "changed", handler, nullptr);
    return nullptr;
}

void drop_monitor(GFileMonitor** monitor, gulong* handler_id)
{
    if (!*monitor)
        return;
    g_signal_handler_disconnect(*monitor, *handler_id);
    g_file_monitor_cancel(*monitor);
    g_object_unref(*monitor);
    *monitor = nullptr;
    *handler_id = 0;
}

// GLib's default main context, which the unload timer needs, made by the library when the host
// has not made it yet: its wakeup descriptor is then kept above 2 (transport.h).
void ensure_default_context(const RegistryLock&)
{
    static bool made = false;
    if (made)
        return;
    vt::transport::StdioPlaceholders keep_stdio;
    g_main_context_default();
    made = true;
}

// The loaded tree, loading it first when needed; every call pushes the unload timer back.
MappingData* get_mapping_data(const RegistryLock& lock)
{
    if (!mapping_data.load()) {
        // The monitors open GLib's inotify descriptor, its worker's and the default context's
        // wakeups: above 2 even in a host started without stdin, stdout or stderr.
        vt::transport::StdioPlaceholders keep_stdio;
        Node* root = node_new("root", nullptr);
        MappingData* data = mappingdata_new(root);
        const bool read_writable = access(kWritableDir, R_OK) == 0;
        const vt::mapping::Covered covered = vt::mapping::load_compiled(
            root, kSystemDir, kWritableDir, read_writable, vt::mapping::Build::per_group);
        if (covered == vt::mapping::Covered::nothing)
            load_mapping_dir(kSystemDir, root);
        if (read_writable) {
            if (covered != vt::mapping::Covered::both) {
                vt::mapping::ReaderMakesGroups on_top;
                load_mapping_dir(kWritableDir, root);
            }
            if (monitor_mapping_dir.load() && !dir_monitor) {
                if (GError* error =
                        make_monitor(true, kWritableDir, G_CALLBACK(on_mapping_dir_changed),
                                     &dir_monitor, &dir_monitor_handler)) {
                    vt::log_at(G_LOG_LEVEL_CRITICAL,
                               "Failed to create monitor for rw mapping directory: %s",
                               error_text(error));
                    g_error_free(error);
                }
            }
        }
        if (access(kPasswdFile, R_OK) == 0 && monitor_passwd.load() && !pw_monitor) {
            if (GError* error = make_monitor(false, kPasswdFile, G_CALLBACK(on_passwd_changed),
                                             &pw_monitor, &pw_monitor_handler)) {
                vt::log_at(G_LOG_LEVEL_CRITICAL, "Failed to create monitor for passwd file: %s",
                           error_text(error));
                g_error_free(error);
            }
        }
        valstash_setup_error_quark();
        // A tree from a form is indexed as far as its searches reach, as its groups are made.
        name_index = new vt::mapping::NameIndex(
            root, vt::mapping::pending_groups() > 0 ? vt::mapping::NameIndex::Scope::as_reached
                                                    : vt::mapping::NameIndex::Scope::whole);
        mapping_data.store(data);
        if (covered == vt::mapping::Covered::nothing ||
            (read_writable && covered != vt::mapping::Covered::both))
            malloc_trim(0); // the reader's transient allocations
    }
    if (keep_loaded.load() == 0) {
        ensure_default_context(lock);
        if (unload_timer)
            g_source_remove(unload_timer);
        const unsigned delay_ms = unload_delay_ms.load();
        unload_timer = delay_ms ? g_timeout_add(delay_ms, on_unload_timeout, nullptr)
                                : g_timeout_add_seconds(kUnloadSeconds, on_unload_timeout, nullptr);
    }
    return mapping_data.load();
}

gboolean on_unload_timeout(gpointer)
{
    RegistryLock lock;
    // A use in another thread may have replaced this timer while it waited for the lock; the
    // replaced one must then neither release the tree nor forget its successor.
    GSource* self = g_main_current_source();
    if (self && g_source_is_destroyed(self))
        return G_SOURCE_REMOVE;
    unload_timer = 0;
    legacymapping_cleanup();
    return G_SOURCE_REMOVE;
}

void on_mapping_dir_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer)
{
    legacymapping_cleanup();
    if (keep_loaded.load() == 1) {
        RegistryLock lock;
        get_mapping_data(lock);
    }
}

void on_passwd_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer)
{
    auth_cleanup();
    auth_init();
}

// The tree and its index, loading it first when needed; counts as a use.
struct Tree {
    Node* root;
    vt::mapping::NameIndex* names;
};

Tree loaded_tree(const RegistryLock& lock)
{
    MappingData* data = get_mapping_data(lock);
    return {mappingdata_get_root_node(data), name_index};
}

// A name is read as though it had been normalised: "root" and "root.<rest>" as written, anything
// else as "root.<name>". This is what follows the first component of that form.
const char* after_root(const char* name)
{
    return vt::contract::after_root(name).data();
}

// The group of the dotted components in [begin, end) below root ("a..b" has an empty middle
// component, and an empty range is one empty component). A component that names no child is
// tried again without its trailing digits, so an instance name reaches its dynamic group.
Node* find_group(const Tree& tree, const char* begin, const char* end)
{
    Node* node = tree.root;
    for (const char* part = begin;; ++part) {
        const char* stop = static_cast<const char*>(std::memchr(part, '.', size_t(end - part)));
        if (!stop)
            stop = end;
        const size_t len = size_t(stop - part);
        Node* child = tree.names->child(node, part, len);
        if (!child) {
            size_t stem = len;
            while (stem > 0 && g_ascii_isdigit(part[stem - 1]))
                --stem;
            if (stem < len)
                child = tree.names->child(node, part, stem);
        }
        if (!child)
            return nullptr;
        node = child;
        if (stop == end)
            return node;
        part = stop;
    }
}

// The node of a group name: the root for "root".
Node* find_node(const Tree& tree, const char* name)
{
    if (std::strcmp(name, "root") == 0)
        return tree.root;
    const char* rest = after_root(name);
    return find_group(tree, rest, rest + std::strlen(rest));
}

// The mapping of a parameter name: the group before the last ".", the key after it. "root"
// itself names no parameter.
Mapping* find_mapping(const RegistryLock& lock, const Tree& tree, const char* name)
{
    if (std::strcmp(name, "root") == 0)
        return nullptr;
    const char* rest = after_root(name);
    const char* dot = std::strrchr(rest, '.');
    Node* node = dot ? find_group(tree, rest, dot) : tree.root;
    const char* key = dot ? dot + 1 : rest;
    if (!node)
        return nullptr;
    make_group(lock, node);
    return tree.names->mapping(node, key, std::strlen(key));
}

GString* full_group_name(Node* node)
{
    return node_get_full_group_name(node);
}

void get_static_param_list(const RegistryLock& lock, Node* node, GList** out)
{
    make_group(lock, node);
    if (!node_get_list_method(node))
        for (GSList* m = node_get_mappings(node); m; m = m->next)
            *out =
                g_list_prepend(*out, mapping_get_full_param_path(static_cast<Mapping*>(m->data)));
    for (GSList* c = node_get_children(node); c; c = c->next)
        get_static_param_list(lock, static_cast<Node*>(c->data), out);
}

// The instance numbers of a dynamic group, asked of the cache service under the held registry
// lock (which also keeps other requests off the cache connection meanwhile). A node without a
// list method fails at once, without a request.
int instance_numbers(const RegistryLock&, Node* node, GSList** numbers, GError** error)
{
    return valstash_get_dyn_group_list(node, numbers, error);
}

void get_dyn_param_list(const RegistryLock& lock, Node* node, int instance, GList** out)
{
    make_group(lock, node);
    GSList* numbers = nullptr;
    GError* error = nullptr;
    if (instance_numbers(lock, node, &numbers, &error)) {
        if (instance != -1) {
            bool present = g_slist_find(numbers, GINT_TO_POINTER(instance)) != nullptr;
            g_slist_free(numbers);
            numbers = present ? g_slist_prepend(nullptr, GINT_TO_POINTER(instance)) : nullptr;
        }
        for (GSList* n = numbers; n; n = n->next)
            for (GSList* m = node_get_mappings(node); m; m = m->next)
                *out = g_list_prepend(
                    *out, mapping_get_full_param_path_insert_index(static_cast<Mapping*>(m->data),
                                                                   GPOINTER_TO_INT(n->data)));
        g_slist_free(numbers);
    }
    g_clear_error(&error);
    for (GSList* c = node_get_children(node); c; c = c->next)
        get_dyn_param_list(lock, static_cast<Node*>(c->data), -1, out);
}

GList* get_child_group_list(const RegistryLock& lock, Node* node, int instance)
{
    if (instance >= 0)
        return nullptr;
    GSList* children = node_get_children(node);
    Node* candidate =
        !children ? node : (!children->next ? static_cast<Node*>(children->data) : nullptr);
    GList* out = nullptr;
    if (candidate && node_get_list_method(candidate)) {
        GStringPtr name(full_group_name(candidate));
        GSList* numbers = nullptr;
        GError* error = nullptr;
        if (!instance_numbers(lock, candidate, &numbers, &error)) {
            vt::warn("Failed to get group list for '%s': %s", name->str, error_text(error));
            g_clear_error(&error);
            return nullptr;
        }
        for (GSList* n = numbers; n; n = n->next)
            out = g_list_prepend(out, g_strdup_printf("%s%d", name->str, GPOINTER_TO_INT(n->data)));
        g_slist_free(numbers);
        return out;
    }
    for (GSList* c = children; c; c = c->next)
        out =
            g_list_prepend(out, g_string_free(full_group_name(static_cast<Node*>(c->data)), FALSE));
    return out;
}

GList* get_string_list_for_group(const RegistryLock& lock, const char* group, bool want_parameters,
                                 int* found)
{
    if (found)
        *found = 1;
    if (!group) {
        if (found)
            *found = 0;
        return nullptr;
    }
    const Tree tree = loaded_tree(lock);
    if (find_mapping(lock, tree, group))
        return g_list_prepend(nullptr, normalise(group).release());
    Node* node = find_node(tree, group);
    if (!node) {
        if (found)
            *found = 0;
        return nullptr;
    }
    int instance = -1;
    GStringPtr node_name(full_group_name(node));
    if (std::strcmp(group, node_name->str) != 0)
        g_free(legacymapping_get_legacy_group_name_no_index(group, &instance));
    if (!want_parameters)
        return get_child_group_list(lock, node, instance);
    GList* out = nullptr;
    get_static_param_list(lock, node, &out);
    get_dyn_param_list(lock, node, instance, &out);
    return g_list_reverse(out);
}

} // namespace

namespace vt::registry {

RegistryLock::RegistryLock()
{
    g_rec_mutex_lock(&registry_lock);
}

RegistryLock::~RegistryLock()
{
    g_rec_mutex_unlock(&registry_lock);
}

Mapping* lookup(const RegistryLock& lock, const char* name)
{
    return name ? find_mapping(lock, loaded_tree(lock), name) : nullptr;
}

Node* dyn_node(const RegistryLock& lock, const char* name)
{
    if (!name)
        return nullptr;
    Node* node = find_node(loaded_tree(lock), name);
    if (!node)
        return nullptr;
    GSList* children = node_get_children(node);
    return children && !children->next ? static_cast<Node*>(children->data) : node;
}

void make_whole(const RegistryLock& lock)
{
    make_all_groups(lock);
}

Node* group_node(const RegistryLock& lock, const char* name)
{
    return name ? find_node(loaded_tree(lock), name) : nullptr;
}

GList* group_names(const RegistryLock& lock, const char* group, Listed what, int* found)
{
    return get_string_list_for_group(lock, group, what == Listed::parameters, found);
}

} // namespace vt::registry

extern "C" {

void legacymapping_set_flags(int monitor_dir, int keep, int monitor_pw)
{
    monitor_mapping_dir.store(monitor_dir);
    keep_loaded.store(keep);
    monitor_passwd.store(monitor_pw);
}

MappingData* legacymapping_init(int monitor_dir, int keep, int monitor_pw)
{
    legacymapping_set_flags(monitor_dir, keep, monitor_pw);
    RegistryLock lock;
    MappingData* data = get_mapping_data(lock);
    make_all_groups(lock);
    return data;
}

void legacymapping_cleanup(void)
{
    {
        RegistryLock lock;
        MappingData* data = mapping_data.load();
        if (data) {
            if (keep_loaded.load() == 0)
                drop_monitor(&dir_monitor, &dir_monitor_handler);
            mapping_data.store(nullptr);
            delete name_index;
            name_index = nullptr;
            mappingdata_free(data);
        }
    }
    malloc_trim(0);
}

int legacymapping_is_initialized(void)
{
    return mapping_data.load() ? 1 : 0;
}

void legacymapping_lock(void)
{
    g_rec_mutex_lock(&registry_lock);
}

void legacymapping_unlock(void)
{
    g_rec_mutex_unlock(&registry_lock);
}

Mapping* legacymapping_lookup(const char* name)
{
    if (!name)
        return nullptr;
    RegistryLock lock;
    Mapping* m = vt::registry::lookup(lock, name);
    make_all_groups(lock);
    return m;
}

int legacymapping_is_mapped(const char* name)
{
    if (!name)
        return 0;
    RegistryLock lock;
    return vt::registry::lookup(lock, name) ? 1 : 0;
}

Node* legacymapping_get_dyn_node_from_legacy_name(const char* name)
{
    if (!name)
        return nullptr;
    RegistryLock lock;
    Node* node = vt::registry::dyn_node(lock, name);
    make_all_groups(lock);
    return node;
}

GList* legacymapping_get_mapping_string_list_for_group(const char* group, int* found)
{
    RegistryLock lock;
    return vt::registry::group_names(lock, group, vt::registry::Listed::parameters, found);
}

GList* legacymapping_get_node_string_list_for_group(const char* group, int* found)
{
    RegistryLock lock;
    return vt::registry::group_names(lock, group, vt::registry::Listed::child_groups, found);
}

char* legacymapping_get_legacy_group_name_no_index(const char* name, int* index)
{
    if (index)
        *index = -1;
    if (!name)
        return nullptr;
    size_t len = std::strlen(name);
    size_t stem = len;
    while (stem > 0 && g_ascii_isdigit(name[stem - 1]))
        --stem;
    if (index && stem < len) {
        // An instance number too large for an int saturates instead of wrapping around.
        long long value = 0;
        for (size_t i = stem; i < len && value <= INT_MAX; ++i)
            value = value * 10 + (name[i] - '0');
        *index = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    }
    return g_strndup(name, stem);
}

int legacymapping_dbus_error_to_vantrel(const GError* error)
{
    if (!error)
        return VANTREL_ERR_FAILED;
    switch (error->code) {
    case vt::cache::kErrNotFound:
        return VANTREL_ERR_NO_SUCH_GROUP;
    case vt::cache::kErrCannotCreate:
        return VANTREL_ERR_CANNOT_CREATE;
    default:
        return VANTREL_ERR_FAILED;
    }
}

int legacymapping_get_property(Property* property, char** value, GError** error)
{
    return valstash_get_property(property, value, error);
}

int legacymapping_set_property(Mapping* mapping, Property* property, const char* value,
                               Method* sync_method, GError** error)
{
    return valstash_set_property(mapping, property, value, sync_method, error);
}

int legacymapping_get_dyn_param(Mapping* mapping, int instance, char** value, GError** error)
{
    return valstash_get_dyn_param(mapping, instance, value, error);
}

int legacymapping_set_dyn_param(Mapping* mapping, int instance, const char* value, GError** error)
{
    return valstash_set_dyn_param(mapping, instance, value, error);
}

int legacymapping_create_dyn_group(Node* node, int instance, int* new_instance, GError** error)
{
    return valstash_create_dyn_group(node, instance, new_instance, error);
}

int legacymapping_delete_dyn_group(Node* node, int instance, GError** error)
{
    return valstash_delete_dyn_group(node, instance, error);
}

} // extern "C"

namespace vt::registry {

unsigned unload_timer_id()
{
    RegistryLock lock;
    return unload_timer;
}

GFileMonitor* directory_monitor()
{
    RegistryLock lock;
    return dir_monitor;
}

GFileMonitor* passwd_monitor()
{
    RegistryLock lock;
    return pw_monitor;
}

void set_unload_delay_ms(unsigned ms)
{
    unload_delay_ms.store(ms);
}

void reset_process_state()
{
    RegistryLock lock;
    unload_delay_ms.store(0);
    keep_loaded.store(0);
    legacymapping_cleanup();
    drop_monitor(&dir_monitor, &dir_monitor_handler);
    drop_monitor(&pw_monitor, &pw_monitor_handler);
    if (unload_timer)
        g_source_remove(unload_timer);
    unload_timer = 0;
    monitor_mapping_dir.store(1);
    monitor_passwd.store(1);
}

} // namespace vt::registry
