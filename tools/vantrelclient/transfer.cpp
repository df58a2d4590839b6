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

// The entries of an export document; structural faults go to faults.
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
        ++index;
        const std::string where = "entry " + std::to_string(index);
        if (!item.is_object()) {
            faults.push_back(where + ": not an object");
            continue;
        }
        const JsonValue* name = item.find("name");
        const JsonValue* value = item.find("value");
        const JsonValue* encoding = item.find("encoding");
        if (!name || !name->is_string() || name->text.empty()) {
            faults.push_back(where + ": no \"name\" text");
            continue;
        }
        if (!value || !value->is_string()) {
            faults.push_back(where + " (" + name->text + "): no \"value\" text");
            continue;
        }
        ImportEntry e{name->text, value->text, "", false};
        if (encoding) {
            if (!encoding->is_string() || encoding->text != "ISO-8859-1") {
                faults.push_back(where + " (" + name->text +
                                 "): unknown \"encoding\" (only ISO-8859-1 is known)");
                continue;
            }
            if (!utf8_to_latin1(value->text, e.value)) {
                faults.push_back(where + " (" + name->text +
                                 "): value has characters outside ISO-8859-1");
                continue;
            }
        }
        if (e.name.find('\0') != std::string::npos || e.value.find('\0') != std::string::npos) {
            faults.push_back(where + " (" + name->text + "): holds a NUL character");
            continue;
        }
        entries.push_back(std::move(e));
    }
    return faults.empty();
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
        if (const int err = probe_group(c, group); err != 0)
            return c.fail(err, Subject::Group, group);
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
    JsonValue doc;
    std::string parse_error;
    if (!parse_json(c.file_text, doc, parse_error)) {
        c.error("not a valid export file: " + file + ": " + parse_error);
        return kExitBadFile;
    }
    std::vector<ImportEntry> entries;
    std::vector<std::string> faults;
    if (!read_entries(doc, entries, faults)) {
        for (const auto& f : faults)
            c.error(file + ": " + f);
        c.error("not a valid export file, nothing written: " + file);
        return kExitBadFile;
    }

    // Check everything before the first write.
    std::map<std::string, std::pair<int, std::map<std::string, std::string>>> listings;
    std::set<std::string> seen;
    for (auto& e : entries) {
        if (!seen.insert(e.name).second) {
            faults.push_back("listed twice: " + e.name);
            continue;
        }
        const size_t dot = e.name.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            faults.push_back(error_message(-2, Subject::Parameter, e.name));
            continue;
        }
        const std::string group = e.name.substr(0, dot);
        auto it = listings.find(group);
        if (it == listings.end()) {
            std::vector<ParamEntry> params;
            const int err = list_params(c, group, params);
            std::map<std::string, std::string> types;
            for (const auto& p : params)
                types[p.name] = p.type;
            it = listings.emplace(group, std::make_pair(err, std::move(types))).first;
        }
        if (it->second.first != 0) {
            faults.push_back(error_message(it->second.first, Subject::Group, group) + " (for " +
                             e.name + ")");
            continue;
        }
        const auto type = it->second.second.find(e.name);
        if (type == it->second.second.end()) {
            faults.push_back(error_message(-2, Subject::Parameter, e.name));
            continue;
        }
        std::string reason;
        if (!value_fits_type(type->second, e.value, reason)) {
            faults.push_back(reason + ": " + e.name);
            continue;
        }
        if (const int err = get_value(c, e.name, e.old_value); err != 0) {
            faults.push_back(error_message(err, Subject::Parameter, e.name));
            continue;
        }
        e.changed = e.old_value != e.value;
    }
    if (!faults.empty()) {
        for (const auto& f : faults)
            c.error(f);
        c.error("import refused, nothing written: " + std::to_string(faults.size()) +
                (faults.size() == 1 ? " fault in " : " faults in ") + file);
        return kExitImportRefused;
    }

    size_t changed = 0;
    for (const auto& e : entries)
        changed += e.changed ? 1 : 0;
    const size_t unchanged = entries.size() - changed;
    const auto report = [&](bool written) {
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
        } else if (!c.inv.quiet) {
            c.out += (written ? "imported " + file + ": " + std::to_string(changed) + " written"
                              : "checked " + file + ": " + std::to_string(changed) +
                                    " would be written") +
                     ", " + std::to_string(unchanged) + " unchanged" +
                     (written ? "" : "; nothing written (--dry-run)") + "\n";
        }
    };
    if (c.inv.dry_run) {
        report(false);
        return kExitOk;
    }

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
        size_t restored = 0;
        for (auto r = written.rbegin(); r != written.rend(); ++r) {
            if (set_value(c, (*r)->name, (*r)->old_value) == 0)
                ++restored;
            else
                c.error("could not set back the previous value of " + (*r)->name);
        }
        c.error("import stopped at " + e.name + ": " + std::to_string(restored) + " of " +
                std::to_string(written.size()) + " values already written were set back");
        return status;
    }
    report(true);
    return kExitOk;
}

} // namespace vtc
