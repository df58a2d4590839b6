// The mapped side of a change set, over the library's registry calls (mapped.h).
#include "mapped.h"

#include "contract/paths.h"
#include "contract/writeonly.h"
#include "mapping/compiled_form.h"

#include <vantrel/cache.h>
#include <vantrel/datarep.h>
#include <vantrel/mapping.h>
#include <vantrel/registry.h>

#include <glib.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vtd::mapped {

namespace {

// Every public call below declares one of these first, so its early returns release the registry
// lock too. Copying is disabled because a copy would unlock a second time.
class Locked {
  public:
    Locked() { legacymapping_lock(); }
    ~Locked() { legacymapping_unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Takes ownership of error: the message is copied before the error is freed, so a caller must not
// touch its pointer afterwards. A null error, or one without a message, yields fallback.
std::string text_of(GError* error, const char* fallback)
{
    std::string s = error && error->message ? error->message : fallback;
    g_clear_error(&error);
    return s;
}

// A missing option becomes an empty string, never null, because callers assign the result straight
// to a std::string.
const char* option_of(GSList* options, const char* name)
{
    const char* v = option_get_value(options, name);
    return v ? v : "";
}

// g_string_free with TRUE releases the characters as well, hence the copy first.
std::string full_name_of(Node* node)
{
    GString* s = node_get_full_group_name(node);
    std::string out(s->str, s->len);
    g_string_free(s, TRUE);
    return out;
}

// The instance number in name right after the dynamic group's own name, or -1. A name without
// "root." has it put in front, as the registry does.
int instance_in(Mapping* m, const std::string& given)
{
    const std::string name = given.rfind("root.", 0) == 0 ? given : "root." + given;
    // Only the length of the group's name is used, not its text, so m must be the mapping that was
    // looked up under this same name. With the group "root.Cam.I" (10 characters) and
    // "Cam.I3.Name", the prefixed name has '3' at index 10 and the result is 3.
    const size_t pos = full_name_of(mapping_get_parent_node(m)).size();
    if (pos >= name.size() || !g_ascii_isdigit(name[pos]))
        return -1;
    long long n = 0;
    // The loop stops as soon as n passes INT_MAX. At most one more digit is added to an int-sized
    // value, so the long long cannot overflow however many digits follow, and the number is
    // reported as -1.
    for (size_t i = pos; i < name.size() && g_ascii_isdigit(name[i]) && n <= INT_MAX; ++i)
        n = n * 10 + (name[i] - '0');
    return n <= INT_MAX ? static_cast<int>(n) : -1;
}

// A node without a list method counts as not dynamic, so callers get null for it just as for an
// unknown name.
Node* dynamic_node(const std::string& group)
{
    Node* node = legacymapping_get_dyn_node_from_legacy_name(group.c_str());
    return node && node->list_method ? node : nullptr;
}

bool is_writeonly(Mapping* m)
{
    return vt::contract::is_writeonly_type(option_of(mapping_get_legacy_options(m), "type"));
}

// One mapping directory as the last load saw it: whether it could be opened, its mapping files.
struct DirSignature {
    // Keeps a directory that cannot be opened distinct from one that is there but holds no mapping
    // files.
    bool present = false;
    std::vector<std::pair<std::string, vt::mapping::form::SigEntry>> files;
};

// Entries are compared by position, which works only because scan_mapping_dirs sorts them by name.
// The sizes are compared first so that the loop can index both lists.
bool operator==(const DirSignature& a, const DirSignature& b)
{
    if (a.present != b.present || a.files.size() != b.files.size())
        return false;
    for (size_t i = 0; i < a.files.size(); ++i)
        if (a.files[i].first != b.files[i].first ||
            !vt::mapping::form::same_signature(a.files[i].second, b.files[i].second))
            return false;
    return true;
}

std::vector<DirSignature> scan_mapping_dirs()
{
    std::vector<DirSignature> out;
    for (const char* path : vt::contract::kMappingDirs) {
        DirSignature d;
        // O_DIRECTORY makes the open fail when the path is something other than a directory, which
        // then counts as not present.
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            d.present = vt::mapping::form::for_each_entry(
                fd, [&](const char* name, const vt::mapping::form::SigEntry& e) {
                    d.files.emplace_back(name, e);
                    return true;
                });
            close(fd);
            // Directory order is unspecified. Unsorted, the same files listed in another order
            // would look like a change and cause a needless reload.
            std::sort(d.files.begin(), d.files.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        // An entry is added even when the open failed, so position i stands for the same directory
        // in every scan.
        out.push_back(std::move(d));
    }
    return out;
}

// The signature of the load in use; only the daemon's one thread touches it.
std::vector<DirSignature> loaded_signature;

} // namespace

void load()
{
    // Scanned before the files are read: a change made during the load is seen at the next
    // refresh.
    loaded_signature = scan_mapping_dirs();
    legacymapping_init(0, 1, 0);
}

bool refresh()
{
    std::vector<DirSignature> now = scan_mapping_dirs();
    if (now == loaded_signature)
        return false;
    // Keeps the scan taken before the reload rather than a new one, so a file changed while the
    // mappings are being read still differs at the next call.
    loaded_signature = std::move(now);
    legacymapping_cleanup();
    legacymapping_init(0, 1, 0);
    return true;
}

// An unknown name returns the default Target, whose kind is None. A parameter backed by a property
// needs no group or instance. For the others, instance stays -1 when the name carries no usable
// number, as in "root.Cam.I.Name".
Target param(const std::string& name)
{
    Locked lock;
    Target t;
    Mapping* m = legacymapping_lookup(name.c_str());
    if (!m)
        return t;
    t.access = option_of(mapping_get_legacy_options(m), "accessControl");
    t.writeonly = is_writeonly(m);
    if (mapping_get_property(m)) {
        t.kind = Target::Property;
    } else {
        t.kind = Target::InstanceParam;
        t.group = full_name_of(mapping_get_parent_node(m));
        t.instance = instance_in(m, name);
    }
    return t;
}

// Callers must test kind before the other fields: with instance set, the number is stored before
// the group is looked up, so a Target of kind None can still carry one.
Target group(const std::string& name, bool instance)
{
    Locked lock;
    Target t;
    std::string base = name;
    if (instance) {
        int index = -1;
        // Splits "root.Cam.I3" into the stem "root.Cam.I" and the index 3. The stem is a separate
        // allocation, copied into base and then freed.
        char* stem = legacymapping_get_legacy_group_name_no_index(name.c_str(), &index);
        if (!stem)
            return t;
        base = stem;
        g_free(stem);
        if (index < 0)
            return t;
        t.instance = index;
    }
    Node* node = dynamic_node(base);
    if (!node)
        return t;
    t.kind = Target::Group;
    t.group = full_name_of(node);
    t.access = option_of(node_get_legacy_options(node), "accessControl");
    // Collected here because instance_values leaves these parameters out, so its result alone does
    // not show that they exist.
    for (GSList* it = node_get_mappings(node); it; it = it->next) {
        auto* m = static_cast<Mapping*>(it->data);
        if (is_writeonly(m))
            t.writeonly_params.emplace_back(mapping_get_name(m));
    }
    return t;
}

// Checks against the loaded mapping only and does not read the current value. The type comes from
// the property when there is one, otherwise from the mapping itself; with no type at all the value
// is treated as a plain string and accepted.
bool value_fits(const std::string& name, const std::string& value, std::string* why)
{
    Locked lock;
    Mapping* m = legacymapping_lookup(name.c_str());
    if (!m) {
        *why = "not mapped";
        return false;
    }
    Property* p = mapping_get_property(m);
    const ValueType* type = p ? p->type : mapping_get_type(m);
    switch (type ? type->kind : TYPE_STRING) {
    case TYPE_INT: {
        // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 10);
        // Trailing text such as "12px" leaves end before the terminator. The INT limits matter
        // where long is 64 bits: "3000000000" parses without ERANGE there but exceeds 2147483647.
        if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            *why = "not an integer";
            return false;
        }
        int n = static_cast<int>(v);
        // The legacy type text doubles as the range description. Without it, any int is accepted.
        const char* bounds = option_get_value(mapping_get_legacy_options(m), "type");
        if (bounds && legacy_drep_verifyIntSetting(bounds, &n) == -1) {
            *why = std::string("out of the range ") + bounds;
            return false;
        }
        return true;
    }
    case TYPE_BOOL: {
        // The accepted words are the mapping's own true and false texts, compared without regard
        // to ASCII case. Either may be null, and a null one matches nothing.
        char* yes = p ? property_get_truevalue(p) : mapping_get_truevalue(m);
        char* no = p ? property_get_falsevalue(p) : mapping_get_falsevalue(m);
        const bool ok = (yes && g_ascii_strcasecmp(value.c_str(), yes) == 0) ||
                        (no && g_ascii_strcasecmp(value.c_str(), no) == 0);
        if (!ok)
            *why = std::string("neither ") + (yes ? yes : "") + " nor " + (no ? no : "");
        // Freed only now because the message above still quotes both.
        g_free(yes);
        g_free(no);
        return ok;
    }
    case TYPE_STRING_UTF8:
        // The explicit length makes an embedded NUL byte invalid, where a terminated string would
        // simply end early.
        if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
            *why = "not valid UTF-8";
            return false;
        }
        return true;
    default:
        return true;
    }
}

// *value is assigned only on success; on failure the caller's string is untouched and *why is set.
bool read(const std::string& name, std::string* value, std::string* why)
{
    Locked lock;
    Mapping* m = legacymapping_lookup(name.c_str());
    if (!m) {
        *why = "not mapped";
        return false;
    }
    GError* error = nullptr;
    char* v = nullptr;
    int ok = 0;
    if (Property* p = mapping_get_property(m)) {
        ok = legacymapping_get_property(p, &v, &error);
    } else {
        const int instance = instance_in(m, name);
        // Refused before any request is made: without a number there is no instance to ask for.
        if (instance < 0) {
            *why = "no such instance";
            return false;
        }
        ok = legacymapping_get_dyn_param(m, instance, &v, &error);
    }
    // A call that succeeds but yields no value is a failure as well. No error may be set then, in
    // which case text_of supplies the fallback text.
    if (!ok || !v) {
        g_free(v);
        *why = text_of(error, "cannot read it");
        return false;
    }
    g_clear_error(&error);
    value->assign(v);
    g_free(v);
    return true;
}

// The property or instance choice matches read, so a name is written through the same route it is
// read from. The value is not checked here; value_fits is the separate check.
bool write(const std::string& name, const std::string& value, std::string* why)
{
    Locked lock;
    Mapping* m = legacymapping_lookup(name.c_str());
    if (!m) {
        *why = "not mapped";
        return false;
    }
    GError* error = nullptr;
    int ok = 0;
    if (Property* p = mapping_get_property(m)) {
        // With the mapping's sync method, as a single set has it: a service that keeps its
        // values in memory until that call would lose the write (or its take-back) when it
        // ends abruptly, after the commit has counted it as done.
        ok = legacymapping_set_property(m, p, value.c_str(), mapping_get_sync_method(m), &error);
    } else {
        const int instance = instance_in(m, name);
        if (instance < 0) {
            *why = "no such instance";
            return false;
        }
        ok = legacymapping_set_dyn_param(m, instance, value.c_str(), &error);
    }
    if (!ok) {
        *why = text_of(error, "cannot write it");
        return false;
    }
    g_clear_error(&error);
    return true;
}

bool instances(const std::string& group, std::vector<int>* out, std::string* why)
{
    Locked lock;
    // Cleared before anything can fail, so an empty list means "no instances" only when the call
    // returns true.
    out->clear();
    Node* node = dynamic_node(group);
    if (!node) {
        *why = "no such dynamic group";
        return false;
    }
    // The cache's own listing call: a failed request is a failure here, never an empty list.
    GSList* list = nullptr;
    GError* error = nullptr;
    if (!valstash_get_dyn_group_list(node, &list, &error)) {
        g_slist_free(list);
        *why = text_of(error, "cannot list the instances");
        return false;
    }
    g_clear_error(&error);
    // The numbers are packed into the list's data pointers, so freeing the links alone releases
    // everything.
    for (GSList* it = list; it; it = it->next)
        out->push_back(GPOINTER_TO_INT(it->data));
    g_slist_free(list);
    return true;
}

// group is the dynamic group's name without an instance number; the number travels separately, as
// it does for remove.
bool create(const std::string& group, int number, int* made, std::string* why)
{
    Locked lock;
    Node* node = dynamic_node(group);
    if (!node) {
        *why = "no such dynamic group";
        return false;
    }
    GError* error = nullptr;
    if (!legacymapping_create_dyn_group(node, number, made, &error)) {
        *why = text_of(error, "cannot create the instance");
        return false;
    }
    g_clear_error(&error);
    return true;
}

bool remove(const std::string& group, int number, std::string* why)
{
    Locked lock;
    Node* node = dynamic_node(group);
    if (!node) {
        *why = "no such dynamic group";
        return false;
    }
    GError* error = nullptr;
    if (!legacymapping_delete_dyn_group(node, number, &error)) {
        *why = text_of(error, "cannot delete the instance");
        return false;
    }
    g_clear_error(&error);
    return true;
}

// Takes no name: the request is not limited to one parameter or group, so one call can follow a
// whole series of writes.
bool sync(std::string* why)
{
    Locked lock;
    GError* error = nullptr;
    if (!valstash_call_syncmethod(&error)) {
        *why = text_of(error, "the service cannot save the writes");
        return false;
    }
    g_clear_error(&error);
    return true;
}

// Stops at the first parameter that cannot be read. *out then holds only the ones read before it,
// so it must not be used as a full copy of the instance when the result is false.
bool instance_values(const std::string& group, int number,
                     std::vector<std::pair<std::string, std::string>>* out, std::string* why)
{
    Locked lock;
    out->clear();
    Node* node = dynamic_node(group);
    if (!node) {
        *why = "no such dynamic group";
        return false;
    }
    for (GSList* it = node_get_mappings(node); it; it = it->next) {
        auto* m = static_cast<Mapping*>(it->data);
        // Skipped before the request, so a write-only parameter cannot make the whole call fail.
        if (is_writeonly(m))
            continue;
        GError* error = nullptr;
        char* v = nullptr;
        if (!legacymapping_get_dyn_param(m, number, &v, &error) || !v) {
            g_free(v);
            *why = text_of(error, "cannot read the instance");
            return false;
        }
        g_clear_error(&error);
        // The mapping is shared by all instances, so the number has to be put into its path to get
        // this instance's full name.
        char* full = mapping_get_full_param_path_insert_index(m, number);
        out->emplace_back(full ? full : "", v);
        g_free(full);
        g_free(v);
    }
    return true;
}

} // namespace vtd::mapped
