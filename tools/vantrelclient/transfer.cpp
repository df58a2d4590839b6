// export and import: every parameter below a group as one JSON document, and back.
//
// Import is all or nothing. Every entry is checked before the first write: the name must be in
// the listing of its group, the value must parse as the custom type that listing gives, and the
// current value must be readable. Only values that differ are written; should the daemon still
// refuse a write (access to write is only known by trying), the values already written are set
// back to what they were.
#include "client.h"

#include "json.h"

#include <map>
#include <set>

namespace vtc {

namespace {

struct Exported {
    std::string name;
    std::string value;
    std::string type;
};

constexpr int kMaxDepth = 64;

// A daemon may list the parameters of the subgroups with those of the group itself; each
// parameter is read and written once all the same.
int walk(Client& c, const std::string& group, int depth, std::vector<Exported>& out,
         std::set<std::string>& seen, std::string& failed)
{
    failed = group;
    if (depth > kMaxDepth)
        return -1;
    std::vector<ParamEntry> params;
    if (const int err = list_params(c, group, params); err != 0)
        return err;
    for (const auto& p : params) {
        if (!seen.insert(p.name).second)
            continue;
        std::string value;
        if (const int err = get_value(c, p.name, value); err != 0) {
            failed = p.name;
            return err;
        }
        out.push_back({p.name, value, p.type});
    }
    std::vector<GroupEntry> groups;
    if (const int err = list_groups(c, group, groups); err != 0)
        return err;
    for (const auto& g : groups) {
        // A child is always longer than its parent; anything else would loop.
        if (g.name.size() <= group.size() || g.name.compare(0, group.size(), group) != 0) {
            c.error("the daemon listed '" + g.name + "' as a child group of " + group);
            failed.clear();
            return -1;
        }
        if (const int err = walk(c, g.name, depth + 1, out, seen, failed); err != 0)
            return err;
    }
    return 0;
}

struct ImportEntry {
    std::string name;
    std::string value;
    std::string old_value;
    bool changed = false;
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
    e = ImportEntry{name->text, value->text, "", false};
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

// The entries of an export document (an object with "parameters", or that array alone);
// structural faults go to faults.
bool read_entries(const JsonValue& doc, std::vector<ImportEntry>& entries,
                  std::vector<std::string>& faults)
{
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
    size_t index = 0;
    for (const auto& item : list->items) {
        ImportEntry e;
        std::string fault;
        if (read_entry(item, ++index, e, fault))
            entries.push_back(std::move(e));
        else
            faults.push_back(std::move(fault));
    }
    return faults.empty();
}

// The entries of the file that prepare() has read and parsed; kExitOk or kExitBadFile.
int read_import_file(Client& c, const std::string& file, std::vector<ImportEntry>& entries)
{
    std::vector<std::string> faults;
    if (read_entries(c.import_doc, entries, faults))
        return kExitOk;
    for (const auto& f : faults)
        c.error(file + ": " + f);
    c.error("not a valid export file, nothing written: " + file);
    return kExitBadFile;
}

// The parameters of one group with their types, or the code its listing failed with.
struct GroupTypes {
    int err = 0;
    std::map<std::string, std::string> types;
};
using Listings = std::map<std::string, GroupTypes>;

// Each group is listed once, however many of its parameters the file holds.
const GroupTypes& types_in(Client& c, Listings& listings, const std::string& group)
{
    auto it = listings.find(group);
    if (it != listings.end())
        return it->second;
    std::vector<ParamEntry> params;
    GroupTypes g;
    g.err = list_params(c, group, params);
    for (const auto& p : params)
        g.types[p.name] = p.type;
    return listings.emplace(group, std::move(g)).first->second;
}

// Checks one entry and reads the value it would replace; false with the fault otherwise.
bool check_entry(Client& c, Listings& listings, ImportEntry& e, std::string& fault)
{
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        fault = error_message(-2, Subject::Parameter, e.name);
        return false;
    }
    const std::string group = e.name.substr(0, dot);
    const GroupTypes& listing = types_in(c, listings, group);
    if (listing.err != 0) {
        fault = error_message(listing.err, Subject::Group, group) + " (for " + e.name + ")";
        return false;
    }
    const auto type = listing.types.find(e.name);
    if (type == listing.types.end()) {
        fault = error_message(-2, Subject::Parameter, e.name);
        return false;
    }
    std::string reason;
    if (!value_fits_type(type->second, e.value, reason)) {
        fault = reason + ": " + e.name;
        return false;
    }
    if (const int err = get_value(c, e.name, e.old_value); err != 0) {
        fault = error_message(err, Subject::Parameter, e.name);
        return false;
    }
    e.changed = e.old_value != e.value;
    return true;
}

// Every entry is checked before the first write; kExitOk or kExitImportRefused.
int check_entries(Client& c, const std::string& file, std::vector<ImportEntry>& entries)
{
    Listings listings;
    std::set<std::string> seen;
    std::vector<std::string> faults;
    for (auto& e : entries) {
        std::string fault;
        if (!seen.insert(e.name).second)
            faults.push_back("listed twice: " + e.name);
        else if (!check_entry(c, listings, e, fault))
            faults.push_back(std::move(fault));
    }
    if (faults.empty())
        return kExitOk;
    for (const auto& f : faults)
        c.error(f);
    c.error("import refused, nothing written: " + std::to_string(faults.size()) +
            (faults.size() == 1 ? " fault in " : " faults in ") + file);
    return kExitImportRefused;
}

// Sets back the values written so far, the last first; returns how many were set back.
size_t set_back(Client& c, const std::vector<const ImportEntry*>& written)
{
    size_t restored = 0;
    for (auto r = written.rbegin(); r != written.rend(); ++r) {
        if (set_value(c, (*r)->name, (*r)->old_value) == 0)
            ++restored;
        else
            c.error("could not set back the previous value of " + (*r)->name);
    }
    return restored;
}

// Writes the values that differ; at the first refusal sets back the others and returns the
// refusal's exit status.
int write_changed(Client& c, const std::vector<ImportEntry>& entries)
{
    std::vector<const ImportEntry*> written;
    for (const auto& e : entries) {
        if (!e.changed)
            continue;
        const int err = set_value(c, e.name, e.value);
        if (err == 0) {
            written.push_back(&e);
            continue;
        }
        const int status = c.fail(err, Subject::Parameter, e.name);
        const size_t restored = set_back(c, written);
        c.error("import stopped at " + e.name + ": " + std::to_string(restored) + " of " +
                std::to_string(written.size()) + " values already written were set back");
        return status;
    }
    return kExitOk;
}

// The summary of an import (written) or of its check alone (--dry-run).
void report_import(Client& c, const std::string& file, bool written, size_t changed,
                   size_t unchanged)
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
    std::string failed;
    if (const int err = walk(c, group, 0, all, seen, failed); err != 0) {
        if (failed.empty())
            return kExitFailed;
        return c.fail(err, failed == group ? Subject::Group : Subject::Parameter, failed);
    }
    if (all.empty())
        if (const int s = check_empty_listing(c, group); s != kExitOk)
            return s;
    JsonWriter w;
    w.begin_object();
    w.member("group", group);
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
    std::vector<ImportEntry> entries;
    if (const int s = read_import_file(c, file, entries); s != kExitOk)
        return s;
    if (const int s = check_entries(c, file, entries); s != kExitOk)
        return s;
    size_t changed = 0;
    for (const auto& e : entries)
        changed += e.changed ? 1 : 0;
    const size_t unchanged = entries.size() - changed;
    if (c.inv.dry_run) {
        report_import(c, file, false, changed, unchanged);
        return kExitOk;
    }
    if (const int s = write_changed(c, entries); s != kExitOk)
        return s;
    report_import(c, file, true, changed, unchanged);
    return kExitOk;
}

} // namespace vtc
