// export and import: the dynamic instances and every parameter below a group as one JSON
// document, and back, over both back ends.
//
// Import is all or nothing, and nothing is written to check it. Every instance and entry is
// checked before the first change: an instance the file names must exist or be creatable (its
// group known, a template for a legacy one, the create right); a name must be in the listing of
// its group or belong to an instance the file creates; the value must parse as the parameter's
// type and lie in the range of an "int:" type option; the current value must be readable. The
// instances to create and the values that differ, legacy and mapped, are one change set of the
// parameter daemon, whose validate checks them as its commit would (constants, constraints,
// rights, the mappings) and writes nothing; a mapped value is also checked against its D-Bus
// property's introspected access. Then the change set is committed: the daemon writes the
// mapped part through the cache service and its own part last, all of it or none, and holds a
// confirmed commit over both. --dry-run stops after the checks and prints what would change.
#include "client.h"

#include "backends.h"
#include "common/json.h"

#include "contract/writeonly.h"

#include <gio/gio.h>
#include <vantrel/auth.h>
#include <vantrel/changeset.h>
#include <vantrel/mappinglayer.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <unistd.h>
#include <unordered_set>

namespace vtc {

namespace {

struct ChangeSetDeleter {
    void operator()(VantrelChangeSet* cs) const { vantrel_changeset_free(cs); }
};
struct FaultsDeleter {
    void operator()(VantrelChangeSetFaults* f) const { vantrel_changeset_faults_free(f); }
};
using OwnedChangeSet = std::unique_ptr<VantrelChangeSet, ChangeSetDeleter>;
using OwnedFaults = std::unique_ptr<VantrelChangeSetFaults, FaultsDeleter>;

struct Exported {
    std::string name;
    std::string value;
    std::string type;
};

// An instance of a dynamic group: root.Cam + I1 (number 1).
struct Instance {
    std::string group;
    std::string instance;
    int number = -1;
    std::string templ; // legacy instances only: the daemon creates from a named template
    bool mapped = false;
    bool exists = false;
    bool refused = false; // a fault of the client's checks: neither it nor its entries go further
};

// "I12" -> prefix "I", number 12; false when the name does not end in digits after a prefix.
bool split_instance(const std::string& component, std::string& prefix, int& number)
{
    size_t i = component.size();
    while (i > 0 && component[i - 1] >= '0' && component[i - 1] <= '9')
        --i;
    if (i == 0 || i == component.size() || component.size() - i > 5)
        return false;
    prefix = component.substr(0, i);
    number = std::atoi(component.c_str() + i);
    return true;
}

// The child groups of group are instances of a dynamic group when the mapping tree says so, or
// (for the daemon, whose listing does not tell) when every one of them is the same prefix
// followed by a number.
bool children_are_instances(const std::string& group, const std::vector<GroupEntry>& children)
{
    if (children.empty())
        return false;
    std::string first_prefix;
    for (const auto& g : children) {
        std::string prefix;
        int number = 0;
        if (!split_instance(g.shortName, prefix, number))
            return false;
        if (first_prefix.empty())
            first_prefix = prefix;
        else if (prefix != first_prefix)
            return false;
    }
    const std::string dynamic = group + "." + first_prefix;
    if (group_is_mapped(dynamic))
        return mapped_dynamic_group(dynamic);
    return true;
}

constexpr int kMaxDepth = 64;

// A daemon may list the parameters of the subgroups with those of the group itself; each
// parameter is read and written once all the same.
int walk(Client& c, const std::string& group, int depth, std::vector<Exported>& out,
         std::vector<Instance>& instances, std::set<std::string>& seen, std::string& failed)
{
    failed = group;
    if (depth > kMaxDepth)
        return VANTREL_ERR_FAILED;
    std::vector<ParamEntry> params;
    if (const int err = list_params(c, group, params); err != VANTREL_OK)
        return err;
    for (const auto& p : params) {
        if (!seen.insert(p.name).second)
            continue;
        std::string value;
        if (const int err = get_value(c, p.name, value); err != VANTREL_OK) {
            failed = p.name;
            return err;
        }
        out.push_back({p.name, value, p.type});
    }
    std::vector<GroupEntry> groups;
    if (const int err = list_groups(c, group, groups); err != VANTREL_OK)
        return err;
    if (children_are_instances(group, groups))
        for (const auto& g : groups) {
            Instance i;
            i.group = group;
            i.instance = g.shortName;
            std::string prefix;
            split_instance(g.shortName, prefix, i.number);
            instances.push_back(std::move(i));
        }
    for (const auto& g : groups) {
        // A child is always longer than its parent; anything else would loop.
        if (g.name.size() <= group.size() || g.name.compare(0, group.size(), group) != 0) {
            c.error("the daemon listed '" + g.name + "' as a child group of " + group);
            failed.clear();
            return VANTREL_ERR_FAILED;
        }
        if (const int err = walk(c, g.name, depth + 1, out, instances, seen, failed);
            err != VANTREL_OK)
            return err;
    }
    return VANTREL_OK;
}

struct ImportEntry {
    std::string name;
    std::string value;
    std::string type; // as the file gives it: the type of a parameter of a new instance
    std::string old_value;
    bool changed = false;
    bool in_new_instance = false; // read and compared once its instance is made
    bool mapped = false;          // written on its own; a legacy one goes into the change set
    bool passed = false;          // passed the client's own checks
};

// 0 when the text parses as the custom type; otherwise the reason.
bool value_fits_type(const std::string& type, const std::string& value, std::string& reason)
{
    OwnedData node(legacy_drep_createData());
    if (legacy_drep_initializeScalar(node.get(), SCALAR_CUSTOM, type.c_str()) != 0) {
        reason = "unknown type '" + type + "'";
        return false;
    }
    if (legacy_drep_assignStringToCustom(node.get(), value.c_str(), nullptr) != 0) {
        reason = "value refused by its type (" + type + ")";
        return false;
    }
    return true;
}

// One entry of the "parameters" array (index counts from 1); false with the fault otherwise.
bool read_entry(const JsonValue& item, size_t index, ImportEntry& e, std::string& fault)
{
    const std::string where = "entry " + std::to_string(index);
    if (!item.is_object()) {
        fault = where + ": not an object";
        return false;
    }
    const JsonValue* name = item.find("name");
    const JsonValue* value = item.find("value");
    const JsonValue* encoding = item.find("encoding");
    if (!name || !name->is_string() || name->text.empty()) {
        fault = where + ": no \"name\" text";
        return false;
    }
    const std::string named = where + " (" + name->text + "): ";
    if (!value || !value->is_string()) {
        fault = named + "no \"value\" text";
        return false;
    }
    e = ImportEntry{};
    e.name = name->text;
    e.value = value->text;
    if (const JsonValue* type = item.find("type"); type && type->is_string())
        e.type = type->text;
    if (encoding) {
        if (!encoding->is_string() || encoding->text != "ISO-8859-1") {
            fault = named + "unknown \"encoding\" (only ISO-8859-1 is known)";
            return false;
        }
        if (!utf8_to_latin1(value->text, e.value)) {
            fault = named + "value has characters outside ISO-8859-1";
            return false;
        }
    }
    if (e.name.find('\0') != std::string::npos || e.value.find('\0') != std::string::npos) {
        fault = named + "holds a NUL character";
        return false;
    }
    return true;
}

} // namespace

// What import read from its file: the document without the elements of its "parameters"
// (those went to entries and entry_faults one by one as they were parsed, so the file is never
// held as a whole tree).
struct ImportFile {
    JsonValue doc;
    std::vector<ImportEntry> entries;
    std::vector<std::string> entry_faults;
    size_t index = 0; // entries read so far, counted from 1
};

bool parse_import(Client& c, std::string_view text, std::string& problem)
{
    auto file = std::make_shared<ImportFile>();
    const vt::tools::JsonElementFn element = [&f = *file](JsonValue& item) {
        ImportEntry e;
        std::string fault;
        if (read_entry(item, ++f.index, e, fault))
            f.entries.push_back(std::move(e));
        else
            f.entry_faults.push_back(std::move(fault));
    };
    if (!vt::tools::parse_json_streaming(text, "parameters", element, file->doc, problem))
        return false;
    c.import_file = std::move(file);
    return true;
}

namespace {

// The entries of an export document (an object with "parameters", or that array alone);
// structural faults go to faults.
bool read_entries(ImportFile& f, std::vector<ImportEntry>& entries,
                  std::vector<std::string>& faults)
{
    const JsonValue& doc = f.doc;
    const JsonValue* list = &doc;
    if (doc.is_object()) {
        list = doc.find("parameters");
        if (!list) {
            faults.push_back("no \"parameters\" member");
            return false;
        }
    }
    if (!list->is_array()) {
        faults.push_back("\"parameters\" is not an array");
        return false;
    }
    // The elements were read as the file was parsed.
    for (auto& fault : f.entry_faults)
        faults.push_back(std::move(fault));
    entries = std::move(f.entries);
    return faults.empty();
}

void read_instances(const JsonValue& doc, std::vector<Instance>& out,
                    std::vector<std::string>& faults);

// The entries of the file that prepare() has read and parsed; kExitOk or kExitBadFile.
int read_import_file(Client& c, const std::string& file, std::vector<Instance>& instances,
                     std::vector<ImportEntry>& entries)
{
    std::vector<std::string> faults;
    ImportFile& f = *c.import_file;
    read_instances(f.doc, instances, faults);
    const bool ok = read_entries(f, entries, faults);
    c.import_file.reset();
    if (ok)
        return kExitOk;
    for (const auto& fault : faults)
        c.error(file + ": " + fault);
    c.error("not a valid export file, nothing written: " + file);
    return kExitBadFile;
}

// The parameters of one group with their types, or the code its listing failed with.
struct GroupTypes {
    std::string group;
    int err = VANTREL_OK;
    std::map<std::string, ParamEntry> params;
};
// The listings of the groups checked last, the latest first. An export names the parameters
// of a group together, so each group is listed once while only a few listings are held,
// however many groups the file covers; a file that goes back and forth between groups has one
// listed again.
using Listings = std::deque<GroupTypes>;
constexpr size_t kListingsKept = 8;

const GroupTypes& types_in(Client& c, Listings& listings, const std::string& group)
{
    for (auto it = listings.begin(); it != listings.end(); ++it)
        if (it->group == group) {
            if (it != listings.begin())
                std::rotate(listings.begin(), it, it + 1);
            return listings.front();
        }
    std::vector<ParamEntry> params;
    GroupTypes g;
    g.group = group;
    g.err = list_params(c, group, params, true);
    if (g.err == VANTREL_ERR_FAILED && probe_group(c, group) == VANTREL_ERR_NOT_FOUND)
        g.err = VANTREL_ERR_NOT_FOUND;
    for (auto& p : params)
        g.params[p.name] = std::move(p);
    if (listings.size() == kListingsKept)
        listings.pop_back();
    listings.push_front(std::move(g));
    return listings.front();
}

// The value as a mapped parameter's kind takes it; false with the reason otherwise.
bool value_fits_kind(const MappedInfo& m, const std::string& value, std::string& reason)
{
    if (m.kind == "int") {
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > UINT_MAX) {
            reason = "value refused by its type (int)";
            return false;
        }
    } else if (m.kind == "bool") {
        if (value != m.truevalue && value != m.falsevalue) {
            reason =
                "value refused by its type (bool: " + m.truevalue + " or " + m.falsevalue + ")";
            return false;
        }
    } else if (m.kind == "string_utf8" && !is_valid_utf8(value)) {
        reason = "value refused by its type (string_utf8)";
        return false;
    }
    return true;
}

// An "int:" type option bounds the value (min=, max=, range=); the library's own check decides.
bool value_in_range(const std::string& option, const std::string& value, std::string& reason)
{
    if (option.compare(0, 4, "int:") != 0)
        return true;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        reason = "value is not an integer (" + option + ")";
        return false;
    }
    int checked = static_cast<int>(v);
    if (legacy_drep_verifyIntSetting(option.c_str(), &checked) != 0) {
        reason = "value out of range (" + option + ")";
        return false;
    }
    return true;
}

// The uid the back end checks rights for: the daemon honours another one for root only.
unsigned acting_uid(const Client& c, bool mapped)
{
    return mapped || geteuid() == 0 ? c.options.uid : geteuid();
}

// Whether the access text grants mode (a VantrelAccessMode) to uid.
bool access_granted(unsigned uid, const std::string* access_text, unsigned mode)
{
    if (uid == 0)
        return true;
    if (!access_text)
        return false;
    GList* groups = auth_get_grouplist_for_uid(uid);
    const bool ok = auth_verify_access(mode, access_text->c_str(), groups) != 0;
    g_list_free_full(groups, g_free);
    return ok;
}

// Whether the D-Bus property behind a mapped parameter says it may be written, as its service's
// own introspection data has it: 1 writable, 0 read only, -1 not known (no bus, no answer, no
// such property in the data). Introspect changes nothing in the service.
int property_writable(const MappedInfo& m)
{
    if (m.service.empty() || m.object.empty() || m.interface.empty() || m.property.empty())
        return -1;
    GError* error = nullptr;
    vt::ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return -1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), m.service.c_str(), m.object.c_str(), "org.freedesktop.DBus.Introspectable",
        "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
        nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return -1;
    }
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    int writable = -1;
    if (node)
        if (GDBusInterfaceInfo* i = g_dbus_node_info_lookup_interface(node, m.interface.c_str()))
            if (GDBusPropertyInfo* p = g_dbus_interface_info_lookup_property(i, m.property.c_str()))
                writable = (p->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) ? 1 : 0;
    if (node)
        g_dbus_node_info_unref(node);
    g_variant_unref(reply);
    return writable;
}

// Whether writing is allowed, found without writing anything. A legacy name is left to the
// parameter daemon's validate of the change set (constants, rights, constraints). A mapped one
// is checked against its accessControl option as the mapping layer checks it, and against the
// D-Bus property's introspected access where the bus can be asked. false with the fault.
bool check_writable(Client& c, const ImportEntry& e, const MappedInfo& m, std::string& fault)
{
    if (!m.mapped)
        return true;
    const std::string* acl = m.has_access ? &m.access_text : nullptr;
    if (!access_granted(c.options.uid, acl, VANTREL_ACCESS_WRITE)) {
        fault = error_message(VANTREL_ERR_ACCESS, Subject::Parameter, e.name);
        return false;
    }
    if (property_writable(m) == 0) {
        fault = error_message(VANTREL_ERR_SET_REFUSED, Subject::Parameter, e.name);
        return false;
    }
    return true;
}

// Checks one entry and reads the value it would replace; false with the fault otherwise.
bool check_entry(Client& c, Listings& listings, const std::vector<Instance>& instances,
                 ImportEntry& e, std::string& fault)
{
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        fault = error_message(VANTREL_ERR_NOT_FOUND, Subject::Parameter, e.name);
        return false;
    }
    for (const auto& i : instances)
        if (!i.exists && e.name.compare(0, i.group.size() + i.instance.size() + 2,
                                        i.group + "." + i.instance + ".") == 0)
            e.in_new_instance = true;
    const MappedInfo m = mapped_info(e.name);
    e.mapped = m.mapped;
    std::string type = e.type, option = m.type_option;
    if (!e.in_new_instance) {
        const std::string group = e.name.substr(0, dot);
        const GroupTypes& listing = types_in(c, listings, group);
        if (listing.err == kCodeNoBackend) {
            fault = "back end not reachable (for " + e.name + ")";
            return false;
        }
        if (listing.err == VANTREL_ERR_NOT_FOUND) {
            fault = error_message(VANTREL_ERR_NOT_FOUND, Subject::Parameter, e.name);
            return false;
        }
        if (listing.err != VANTREL_OK) {
            fault = error_message(listing.err, Subject::Group, group) + " (for " + e.name + ")";
            return false;
        }
        const auto p = listing.params.find(e.name);
        if (p == listing.params.end()) {
            fault = error_message(VANTREL_ERR_NOT_FOUND, Subject::Parameter, e.name);
            return false;
        }
        type = p->second.type;
        option = p->second.option;
    }
    std::string reason;
    if (m.mapped ? !value_fits_kind(m, e.value, reason)
                 : !type.empty() && !value_fits_type(type, e.value, reason)) {
        fault = reason + ": " + e.name;
        return false;
    }
    if (!value_in_range(option, e.value, reason)) {
        fault = reason + ": " + e.name;
        return false;
    }
    if (e.in_new_instance) {
        e.changed = true;
        return true;
    }
    if (const int err = get_value(c, e.name, e.old_value); err != VANTREL_OK) {
        fault = err == kCodeNoBackend ? "back end not reachable (for " + e.name + ")"
                                      : error_message(err, Subject::Parameter, e.name);
        return false;
    }
    e.changed = e.old_value != e.value;
    return !e.changed || check_writable(c, e, m, fault);
}

// The "instances" member of an export document (absent in older files); faults to faults. An
// instance's "number" may be left out; when given, it is the number its name ends in.
void read_instances(const JsonValue& doc, std::vector<Instance>& out,
                    std::vector<std::string>& faults)
{
    const JsonValue* list = doc.is_object() ? doc.find("instances") : nullptr;
    if (!list)
        return;
    if (!list->is_array()) {
        faults.push_back("\"instances\" is not an array");
        return;
    }
    size_t index = 0;
    for (const auto& item : list->items) {
        const std::string where = "instance " + std::to_string(++index);
        const JsonValue* group = item.is_object() ? item.find("group") : nullptr;
        const JsonValue* instance = item.is_object() ? item.find("instance") : nullptr;
        const JsonValue* templ = item.is_object() ? item.find("template") : nullptr;
        Instance i;
        std::string prefix;
        if (!group || !group->is_string() || !instance || !instance->is_string() ||
            group->text.empty() || !split_instance(instance->text, prefix, i.number)) {
            faults.push_back(where + ": needs \"group\" and \"instance\" (such as I1)");
            continue;
        }
        i.group = group->text;
        i.instance = instance->text;
        // The number is what create asks for, the name what the entries use: they must agree.
        if (const JsonValue* number = item.find("number");
            number &&
            (number->type != JsonValue::Type::Number || number->text != std::to_string(i.number))) {
            const std::string named = where + " (" + i.group + "." + i.instance + "): ";
            faults.push_back(number->type != JsonValue::Type::Number
                                 ? named + "\"number\" is not a number"
                                 : named + "\"number\" " + number->text +
                                       " disagrees with the instance name (" + i.instance +
                                       " is number " + std::to_string(i.number) + ")");
            continue;
        }
        if (templ && templ->is_string())
            i.templ = templ->text;
        out.push_back(std::move(i));
    }
}

// Which instances exist already; a missing one must be creatable. false with the faults.
void check_instances(Client& c, std::vector<Instance>& instances, std::vector<std::string>& faults)
{
    std::map<std::string, std::set<std::string>> present;
    for (auto& i : instances) {
        const std::string full = i.group + "." + i.instance;
        const size_t before = faults.size();
        struct Mark {
            Instance& i;
            const std::vector<std::string>& faults;
            size_t before;
            ~Mark() { i.refused = faults.size() != before; }
        } mark{i, faults, before};
        i.mapped = instance_is_mapped(full);
        auto it = present.find(i.group);
        if (it == present.end()) {
            std::vector<GroupEntry> children;
            std::set<std::string> names;
            const int err = list_groups(c, i.group, children);
            if (err != VANTREL_OK) {
                faults.push_back(err == kCodeNoBackend
                                     ? "back end not reachable (for " + full + ")"
                                     : error_message(err, Subject::Group, i.group));
                continue;
            }
            for (const auto& g : children)
                names.insert(g.name);
            it = present.emplace(i.group, std::move(names)).first;
        }
        i.exists = it->second.count(full) != 0;
        if (i.exists)
            continue;
        if (!i.mapped && i.templ.empty()) {
            faults.push_back("no \"template\" for the legacy instance " + full +
                             " (the daemon creates instances from a named template)");
            continue;
        }
        vt::CharPtr acl;
        if (i.mapped) {
            char* text = nullptr;
            if (mappinglayer_get_group_option(i.group.c_str(), "accessControl", &text))
                acl.reset(text);
            else
                g_free(text);
        } else {
            int err = VANTREL_OK;
            acl.reset(cli_getParamOption(i.group.c_str(), "accessControl", &c.options, &err));
            if (err != VANTREL_OK)
                acl.reset();
        }
        const std::string acl_text = acl ? acl.get() : "";
        if (!access_granted(acting_uid(c, i.mapped), acl ? &acl_text : nullptr,
                            VANTREL_ACCESS_CREATE))
            faults.push_back(error_message(VANTREL_ERR_ACCESS, Subject::Create, full));
    }
}

// An import's change set: its missing instances and its values that differ, legacy and mapped.
struct ImportSet {
    OwnedChangeSet cs;
    size_t entries = 0;
};

// Adds the instances to create and the entries that passed the client's checks; false with the
// fault of an entry the library refused.
bool build_import_set(Client& c, const std::vector<Instance>& instances,
                      const std::vector<ImportEntry>& entries, ImportSet& part,
                      std::vector<std::string>& faults)
{
    const size_t before = faults.size();
    part.cs.reset(vantrel_changeset_new(&c.options));
    if (!part.cs) {
        faults.push_back("cannot start a change set");
        return false;
    }
    for (const auto& i : instances) {
        if (i.exists || i.refused)
            continue;
        if (const int err =
                vantrel_changeset_create(part.cs.get(), i.group.c_str(), i.number, i.templ.c_str());
            err != VANTREL_OK) {
            faults.push_back(error_message(err, Subject::Create, i.group + "." + i.instance));
            continue;
        }
        ++part.entries;
    }
    const auto in_refused = [&](const ImportEntry& e) {
        for (const auto& i : instances)
            if (i.refused && e.name.compare(0, i.group.size() + i.instance.size() + 2,
                                            i.group + "." + i.instance + ".") == 0)
                return true;
        return false;
    };
    for (const auto& e : entries) {
        if (!e.passed || !e.changed || in_refused(e))
            continue;
        if (const int err = vantrel_changeset_set(part.cs.get(), e.name.c_str(), e.value.c_str());
            err != VANTREL_OK) {
            faults.push_back(error_message(err, Subject::Parameter, e.name));
            continue;
        }
        ++part.entries;
    }
    return faults.size() == before;
}

// The daemon's faults of a validate, one line each as the client's own checks give them.
void add_daemon_faults(const VantrelChangeSetFaults& f, std::vector<std::string>& faults)
{
    for (size_t i = 0; i < f.count; ++i)
        faults.push_back(error_message(f.faults[i].code, Subject::Parameter,
                                       f.faults[i].name ? f.faults[i].name : ""));
    if (f.total > f.count)
        faults.push_back(std::to_string(f.total - f.count) + " more faults not shown");
}

// Asks the parameter daemon to check the change set without writing; its faults to faults.
// false when the check could not be made (the cause reported, *status set). A daemon without
// change sets found nothing it can check without writing: the commit goes one by one.
bool validate_import_set(Client& c, ImportSet& part, std::vector<std::string>& faults, int* status)
{
    if (part.entries == 0)
        return true;
    if (const int s = require_backend(c, Backend::Legacy); s != kExitOk) {
        *status = s;
        return false;
    }
    VantrelChangeSetFaults* raw = nullptr;
    const int err = vantrel_changeset_validate(part.cs.get(), &raw);
    OwnedFaults f(raw);
    if (err == VANTREL_ERR_CHANGESET_FAULTS && f) {
        add_daemon_faults(*f, faults);
        return true;
    }
    if (err != VANTREL_OK && err != VANTREL_ERR_CHANGESET_FALLBACK) {
        *status = c.fail(err, Subject::Parameter, "");
        return false;
    }
    return true;
}

// A commit that did not go through: its faults as the daemon gave them (a mapped step the service
// refused names the parameter and the service's reason), else as a validate finds them now.
int refused_at_commit(Client& c, ImportSet& part, int err)
{
    std::vector<std::string> faults;
    OwnedFaults taken(vantrel_changeset_take_faults(part.cs.get()));
    if (taken) {
        for (size_t i = 0; i < taken->count; ++i) {
            const VantrelChangeSetFault& f = taken->faults[i];
            std::string line = error_message(f.code, Subject::Parameter, f.name ? f.name : "");
            if (f.message && *f.message && line.find(f.message) == std::string::npos)
                line += std::string(" (") + f.message + ")";
            faults.push_back(std::move(line));
        }
    } else if (err == VANTREL_ERR_CHANGESET_FAULTS || err == VANTREL_ERR_CHANGESET_CONFLICT) {
        VantrelChangeSetFaults* raw = nullptr;
        if (vantrel_changeset_validate(part.cs.get(), &raw) == VANTREL_ERR_CHANGESET_FAULTS && raw)
            add_daemon_faults(*raw, faults);
        vantrel_changeset_faults_free(raw);
    }
    for (const auto& f : faults)
        c.error(f);
    if (err == VANTREL_ERR_CHANGESET_FAULTS || err == VANTREL_ERR_CHANGESET_CONFLICT) {
        c.error("import refused by the parameter daemon at commit, nothing written");
        return kExitImportRefused;
    }
    return c.fail(err, Subject::Parameter, "");
}

int refuse_import(Client& c, const std::string& file, const std::vector<std::string>& faults)
{
    for (const auto& f : faults)
        c.error(f);
    c.error("import refused, nothing written: " + std::to_string(faults.size()) +
            (faults.size() == 1 ? " fault in " : " faults in ") + file);
    return kExitImportRefused;
}

// Every instance and entry is checked before the first change, the legacy part by the daemon's
// validate; kExitOk, kExitImportRefused or the status of a check that could not be made.
int check_import(Client& c, const std::string& file, std::vector<Instance>& instances,
                 std::vector<ImportEntry>& entries, ImportSet& part)
{
    std::vector<std::string> faults;
    check_instances(c, instances, faults);
    Listings listings;
    // The names live in entries, which do not change while they are checked.
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    for (auto& e : entries) {
        std::string fault;
        if (!seen.insert(e.name).second)
            faults.push_back("listed twice: " + e.name);
        else if (!check_entry(c, listings, instances, e, fault))
            faults.push_back(std::move(fault));
        else
            e.passed = true;
    }
    if (build_import_set(c, instances, entries, part, faults)) {
        int status = kExitOk;
        if (!validate_import_set(c, part, faults, &status))
            return status;
    }
    return faults.empty() ? kExitOk : refuse_import(c, file, faults);
}

// NAME: old -> new, one line per change (--dry-run).
void print_changes(Client& c, const std::vector<Instance>& instances,
                   const std::vector<ImportEntry>& entries)
{
    if (c.inv.json || c.inv.quiet)
        return;
    for (const auto& i : instances)
        if (!i.exists)
            c.out += i.group + "." + i.instance + ": absent -> created\n";
    for (const auto& e : entries)
        if (e.changed)
            c.out += e.name + ": " + (e.in_new_instance ? "(new instance)" : e.old_value) + " -> " +
                     e.value + "\n";
}

// The summary of an import (written) or of its check alone (--dry-run).
void report_import(Client& c, const std::string& file, bool written, size_t changed,
                   size_t unchanged, uint64_t confirm_id = 0)
{
    if (c.inv.json) {
        JsonWriter w;
        w.begin_object();
        w.member("file", file);
        w.key("dry_run");
        w.boolean(!written);
        w.key(written ? "written" : "would_write");
        w.number(static_cast<long long>(changed));
        w.key("unchanged");
        w.number(static_cast<long long>(unchanged));
        if (confirm_id) {
            w.member("id", std::to_string(confirm_id));
            w.member("confirm_seconds", std::to_string(c.inv.confirm));
        }
        w.end_object();
        c.out += w.str();
        return;
    }
    if (c.inv.quiet)
        return;
    if (written)
        c.out += "imported " + file + ": " + std::to_string(changed) + " written, " +
                 std::to_string(unchanged) + " unchanged\n";
    else
        c.out += "checked " + file + ": " + std::to_string(changed) + " would be written, " +
                 std::to_string(unchanged) + " unchanged; nothing written (--dry-run)\n";
}

} // namespace

int cmd_export(Client& c)
{
    const std::string& group = c.inv.operands[0];
    std::vector<Exported> all;
    std::set<std::string> seen;
    std::vector<Instance> instances;
    std::string failed;
    if (const int err = walk(c, group, 0, all, instances, seen, failed); err != VANTREL_OK) {
        if (failed.empty())
            return kExitFailed;
        if (err == VANTREL_ERR_FAILED && failed == group &&
            probe_group(c, group) == VANTREL_ERR_NOT_FOUND)
            return c.fail(VANTREL_ERR_NOT_FOUND, Subject::Group, group);
        return c.fail(err, failed == group ? Subject::Group : Subject::Parameter, failed);
    }
    if (all.empty())
        if (const int s = check_empty_listing(c, group); s != kExitOk)
            return s;
    JsonWriter w;
    w.begin_object();
    w.member("group", group);
    w.key("instances");
    w.begin_array();
    for (const auto& i : instances) {
        w.begin_object();
        w.member("group", i.group);
        w.member("instance", i.instance);
        w.key("number");
        w.number(i.number);
        w.end_object();
    }
    w.end_array();
    w.key("parameters");
    w.begin_array();
    for (const auto& e : all) {
        w.begin_object();
        w.member("name", e.name);
        write_value_member(w, e.value);
        w.member("type", e.type);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    c.out += w.str();
    return kExitOk;
}

int cmd_import(Client& c)
{
    const std::string& file = c.inv.operands[0];
    std::vector<Instance> instances;
    std::vector<ImportEntry> entries;
    if (const int s = read_import_file(c, file, instances, entries); s != kExitOk)
        return s;
    ImportSet part;
    if (const int s = check_import(c, file, instances, entries, part); s != kExitOk)
        return s;
    size_t changed = 0;
    for (const auto& e : entries)
        changed += e.changed ? 1 : 0;
    if (c.inv.dry_run) {
        print_changes(c, instances, entries);
        report_import(c, file, false, changed, entries.size() - changed);
        return kExitOk;
    }
    // One commit: the daemon writes the mapped part first and its own part last, all of it
    // or none; a refusal now means something changed since the check.
    const size_t unchanged = entries.size() - changed;
    uint64_t id = 0;
    const bool confirmed = c.inv.confirm > 0;
    if (part.entries > 0) {
        const int err =
            vantrel_changeset_commit(part.cs.get(), confirmed ? VANTREL_CHANGESET_CONFIRMED : 0u,
                                     confirmed ? static_cast<unsigned>(c.inv.confirm) : 0u, &id);
        if (err == VANTREL_ERR_CHANGESET_FALLBACK && !confirmed) {
            // Applied entry by entry by a daemon without change sets: written, but not as one.
            report_import(c, file, true, changed, unchanged);
            c.fail(err, Subject::Parameter, "");
            return kExitChangeSetFallback;
        }
        if (err != VANTREL_OK)
            return refused_at_commit(c, part, err);
    }
    const bool armed = confirmed && part.entries > 0;
    report_import(c, file, true, changed, unchanged, armed ? id : 0);
    if (armed) {
        if (!c.inv.json)
            c.out += std::to_string(id) + "\n";
        c.note("rolled back in " + std::to_string(c.inv.confirm) +
               " s unless confirmed: vantrelclient confirm " + std::to_string(id));
    }
    return kExitOk;
}

} // namespace vtc
