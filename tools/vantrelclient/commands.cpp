// The read and write subcommands of vantrelclient, each one or a few cli_* requests.
//
// Failures of the library come back as its codes (<vantrel/common.h>); where a code alone would
// mislead (a set or delete that fails with VANTREL_ERR_FAILED because the name does not exist,
// an option request whose VANTREL_ERR_NOT_FOUND may mean the parameter or the option), one more
// read request finds the precise reason. Before a
// request is sent, its back end must answer (backends.h): the library would otherwise wait a
// minute for a daemon that is not there.
#include "client.h"

#include "backends.h"
#include "common/json.h"
#include "pipeline.h"

#include "contract/paths.h"

#include <vantrel/cache.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vtc {

int library_muted = 0;

void Client::error(const std::string& message) const
{
    errors.push_back(message);
    std::fprintf(stderr, "vantrelclient: %s\n", message.c_str());
}

void Client::note(const std::string& message) const
{
    if (!inv.quiet)
        std::fprintf(stderr, "vantrelclient: %s\n", message.c_str());
}

void Client::flush_out()
{
    // Whole lines only: a JSON entry's last line waits for the comma that follows it, so that a
    // message on standard error never ends up on the same line.
    const size_t end = out.rfind('\n');
    if (end == std::string::npos)
        return;
    std::fwrite(out.data(), 1, end + 1, stdout);
    out.erase(0, end + 1);
    printed = true;
    std::fflush(stdout);
}

std::string Client::error_since(size_t mark, int status) const
{
    if (mark < errors.size())
        return errors[mark];
    size_t count = 0;
    const ErrorRow* rows = error_table(&count);
    for (size_t i = 0; i < count; ++i)
        if (rows[i].exit_status == status)
            return rows[i].meaning;
    return "request failed";
}

void write_error_member(JsonWriter& w, int status, const std::string& message)
{
    w.key("error");
    w.begin_object();
    w.key("code");
    w.number(status);
    w.member("message", message);
    w.end_object();
}

int Client::fail(int code, Subject subject, const std::string& name) const
{
    if (code == kCodeNoBackend)
        return kExitNoDaemon;
    error(error_message(code, subject, name));
    return exit_status_for(code);
}

using vt::tools::last_component;
using vt::tools::ListingKind;
using vt::tools::read_listing;
using vt::tools::take_sorted_names;

// A listing of group, reported as the client reports it: without the daemon, its mapped half
// (list_group) with a note that the legacy half is left out, after the daemon's absence is
// reported; kCodeNoBackend when there is no mapped half to give.
static int listing(Client& c, const std::string& group, ListingKind kind,
                   vt::tools::GroupListing& out)
{
    const bool legacy = backend_reachable(c, Backend::Legacy);
    const int err = vt::tools::list_group(group, kind, &c.options, legacy, out);
    if (legacy)
        return err;
    require_backend(c, Backend::Legacy);
    if (err == VANTREL_OK)
        c.note("listing the mapped entries of " + group + " only");
    return err;
}

// The custom types of the daemon's own listing of group: the front's listing carries names
// only. Empty when the daemon cannot list the group (a purely mapped one). The daemon's listing
// reaches the first 65,536 entries of a group; legacy_type gives the others.
static std::map<std::string, std::string> legacy_types(Client& c, const std::string& group)
{
    std::map<std::string, std::string> types;
    std::vector<ParamEntry> entries;
    vt::tools::read_listing(
        legacy_cli_getParamsInGroup, legacy_cli_getParamInGroup, group, &c.options,
        [](const GroupContext& ctx) {
            return ParamEntry{text_of(ctx.paramName), "", text_of(ctx.paramExtra), "", false};
        },
        entries);
    for (auto& e : entries)
        types[e.name] = std::move(e.type);
    return types;
}

// The custom type of one legacy parameter, from its value as the daemon encodes it; empty when
// it cannot be read.
static std::string legacy_type(Client& c, const std::string& name)
{
    int err = VANTREL_OK;
    OwnedData tree(legacy_cli_getComplexParam(name.c_str(), &c.options, &err));
    if (err != VANTREL_OK || !tree || tree->kind != DATA_SCALAR ||
        tree->content.scalar.kind != SCALAR_CUSTOM)
        return "";
    return text_of(legacy_drep_getDatatypeName(tree.get()));
}

// The "type" option of a legacy parameter, empty when it has none.
static std::string legacy_type_option(Client& c, const std::string& name)
{
    int err = VANTREL_OK;
    vt::CharPtr text(cli_getParamOption(name.c_str(), "type", &c.options, &err));
    return err == VANTREL_OK && text ? text.get() : "";
}

// The front takes parameter names of at most this many characters (a longer one gets its
// warning and no request).
constexpr size_t kFrontMaxParamName = 255;

// The types and "type" options of a listing's legacy entries, asked all at once on a
// connection of the client's own (pipeline.h): vantreld's group listing gives both in one
// request; a daemon without it is asked the stepped listing for the types, then one option
// request per name. The same answers and the same reading of them as legacy_types and
// legacy_type_option, without a round trip each. False when the pipelined exchange failed: the
// caller then asks through the library, one request at a time.
static bool pipelined_details(Client& c, const std::string& group,
                              const std::vector<std::string>& names, bool with_options,
                              std::map<std::string, std::string>& types,
                              std::vector<std::string>& options)
{
    auto pipe = std::make_unique<LegacyPipe>(vt::contract::kLegacySocketPath);
    if (!pipe->connected())
        return false;
    const auto flags = static_cast<unsigned>(c.options.daemonFlags);
    types.clear();
    options.assign(names.size(), "");
    // The option of each name the group listing gave (nullptr: none), and the names left.
    std::map<std::string_view, const ListedParam*> listed;
    std::vector<size_t> left;
    std::vector<ListedParam> entries;
    if (group_listing(*pipe, group, flags, with_options, &entries)) {
        // The stepped listing reaches the first 65,536 entries; legacy_type gives the others.
        for (size_t i = 0; i < entries.size() && i < 0x10000; ++i)
            types[entries[i].step.name] = entries[i].step.extra;
        for (const auto& e : entries)
            listed.emplace(e.step.name, &e);
    } else {
        // Another daemon may have closed the connection on the unknown request.
        pipe = std::make_unique<LegacyPipe>(vt::contract::kLegacySocketPath);
        std::vector<SteppedParam> steps;
        if (!pipe->connected() ||
            !pipelined_param_listing(*pipe, group, flags, names.size(), &steps))
            return false;
        for (auto& e : steps)
            types[e.name] = std::move(e.extra);
    }
    if (!with_options)
        return true;
    std::vector<std::string> requests;
    std::vector<size_t> asked; // the name of each request
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() > kFrontMaxParamName)
            continue;
        if (auto it = listed.find(names[i]); it != listed.end()) {
            options[i] = it->second->option;
        } else {
            requests.push_back(option_request(names[i], "type", flags));
            asked.push_back(i);
        }
    }
    std::vector<std::string> answers;
    if (!requests.empty() && !pipe->exchange(requests, &answers))
        return false;
    for (size_t k = 0; k < asked.size(); ++k)
        if (std::string text; read_option(answers[k], &text))
            options[asked[k]] = std::move(text);
    // A name the front refuses, with its warning, as the library's route gives it.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].size() > kFrontMaxParamName)
            options[i] = legacy_type_option(c, names[i]);
    return true;
}

int list_params(Client& c, const std::string& group, std::vector<ParamEntry>& out,
                bool with_options)
{
    out.clear();
    vt::tools::GroupListing listed;
    if (const int err = listing(c, group, ListingKind::Params, listed); err != VANTREL_OK)
        return err;
    std::vector<std::string> legacy_names; // the entries that are not mapped, in order
    for (const auto& entry : listed.entries) {
        const std::string& name = entry.name;
        ParamEntry e{name, last_component(name), "", "", false};
        const MappedInfo m = mapped_info(name);
        if (m.mapped) {
            e.mapped = true;
            e.type = m.kind;
            e.option = m.type_option;
        } else {
            legacy_names.push_back(name);
        }
        out.push_back(std::move(e));
    }
    if (legacy_names.empty())
        return VANTREL_OK;
    std::map<std::string, std::string> types;
    std::vector<std::string> options;
    const bool pipelined = pipelined_details(c, group, legacy_names, with_options, types, options);
    if (!pipelined)
        types = legacy_types(c, group);
    size_t k = 0;
    for (auto& e : out) {
        if (e.mapped)
            continue;
        if (auto t = types.find(e.name); t != types.end())
            e.type = t->second;
        else
            e.type = legacy_type(c, e.name);
        if (with_options)
            e.option = pipelined ? std::move(options[k]) : legacy_type_option(c, e.name);
        ++k;
    }
    return VANTREL_OK;
}

int list_groups(Client& c, const std::string& group, std::vector<GroupEntry>& out)
{
    out.clear();
    vt::tools::GroupListing listed;
    if (const int err = listing(c, group, ListingKind::Groups, listed); err != VANTREL_OK)
        return err;
    for (auto& e : listed.entries)
        out.push_back({std::move(e.name), std::move(e.short_name)});
    return VANTREL_OK;
}

// The front reports a group that neither side knows as VANTREL_ERR_FAILED; the daemon's own
// name/value list tells "no such group" (VANTREL_ERR_NOT_FOUND) apart.
int probe_group(Client& c, const std::string& group)
{
    if (group_is_mapped(group))
        return VANTREL_OK;
    if (require_backend(c, Backend::Legacy) != kExitOk)
        return kCodeNoBackend;
    Options o = c.options;
    o.namesOnly = 1;
    int err = VANTREL_OK;
    OwnedList l(legacy_cli_getNameValueList(group.c_str(), &o, &err));
    if (l)
        return VANTREL_OK;
    return code_or_failed(err);
}

static std::string parent_of(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? "root" : name.substr(0, dot);
}

// Every parameter name below group and its subgroups, as the front lists them; empty when the
// group cannot be listed.
static std::vector<std::string> names_below(Client& c, const std::string& group)
{
    std::vector<std::string> names;
    read_listing(
        cli_getParamsInGroup, cli_getParamInGroup, group, &c.options,
        [](const GroupContext& ctx) { return text_of(ctx.paramName); }, names);
    return names;
}

int fail_missing_parameter(Client& c, const std::string& name)
{
    const int status = c.fail(VANTREL_ERR_NOT_FOUND, Subject::Parameter, name);
    MuteLibrary mute;
    if (probe_group(c, name) == VANTREL_OK) {
        c.note(name + " is a group: 'dump " + name + "' prints its values, 'list " + name +
               "' its parameters");
        return status;
    }
    if (!backend_reachable(c, Backend::Legacy))
        return status;
    // The nearest group that exists holds what was meant, if anything does.
    std::string group = parent_of(name);
    while (group.find('.') != std::string::npos && probe_group(c, group) != VANTREL_OK)
        group = parent_of(group);
    const std::string near = closest(name, names_below(c, group));
    if (!near.empty())
        c.note("did you mean " + near + "?");
    return status;
}

void write_value_member(JsonWriter& w, const std::string& value)
{
    w.key("value");
    if (is_valid_utf8(value)) {
        w.string(value);
        return;
    }
    w.latin1_string(value);
    w.member("encoding", "ISO-8859-1");
}

// Whether the last get_value failed only after a wait of a second or more: its back end (or
// the D-Bus service behind the cache) did not answer in time, since a refusal comes at once.
// Asking it again for the cause would cost the same wait once more, so nothing is asked again.
static bool last_read_waited = false;

// Value of one parameter as text (a tree without a scalar reads as the empty text).
int get_value(Client& c, const std::string& name, std::string& value)
{
    if (require_backend(c, route_param(name)) != kExitOk)
        return kCodeNoBackend;
    int err = VANTREL_OK;
    const auto start = std::chrono::steady_clock::now();
    vt::CharPtr v(cli_getCustomParam(name.c_str(), &c.options, &err));
    last_read_waited = std::chrono::steady_clock::now() - start >= std::chrono::seconds(1);
    if (err != VANTREL_OK)
        return err;
    value = text_of(v.get());
    return VANTREL_OK;
}

// A string get fails with VANTREL_ERR_FAILED on a list or a hash; say so instead of "request
// failed". A mapped read that failed without a finer code is asked again for the cache
// service's own; a name that is not there may be a group or a slip of the keyboard.
static int explain_get_failure(Client& c, int code, const std::string& name)
{
    if (code == kCodeNoBackend)
        return kExitNoDaemon;
    if (code == VANTREL_ERR_FAILED && last_read_waited)
        return c.fail(code, Subject::Parameter, name);
    if (code == VANTREL_ERR_FAILED && param_is_mapped(name)) {
        MuteLibrary mute;
        return explain_mapped_read(c, name);
    }
    if (code == VANTREL_ERR_FAILED) {
        MuteLibrary mute;
        int err = VANTREL_OK;
        OwnedData tree(cli_getComplexParam(name.c_str(), &c.options, &err));
        if (tree && err == VANTREL_OK && (tree->kind == DATA_LIST || tree->kind == DATA_HASH)) {
            c.error("value is a " + std::string(legacy_drep_getDatatypeName(tree.get())) +
                    ", not text (use 'tree'): " + name);
            return kExitFailed;
        }
    }
    if (code == VANTREL_ERR_NOT_FOUND)
        return fail_missing_parameter(c, name);
    return c.fail(code, Subject::Parameter, name);
}

// Each name's line (or JSON entry) goes out as soon as it is read, so that a failure reported on
// standard error stands between the names before and after it.
int cmd_get(Client& c)
{
    JsonWriter w;
    if (c.inv.json)
        w.begin_array();
    int status = kExitOk;
    const bool several = c.inv.operands.size() > 1;
    for (const auto& name : c.inv.operands) {
        std::string value;
        const size_t mark = c.errors.size();
        const int err = get_value(c, name, value);
        int s = kExitOk;
        if (err != VANTREL_OK) {
            s = explain_get_failure(c, err, name);
            if (status == kExitOk)
                status = s;
        }
        if (c.inv.json) {
            w.begin_object();
            w.member("name", name);
            if (s == kExitOk)
                write_value_member(w, value);
            else
                write_error_member(w, s, c.error_since(mark, s));
            w.end_object();
            c.out += w.take();
        } else if (s == kExitOk) {
            c.out += several ? name + "=" + value + "\n" : value + "\n";
        }
        c.flush_out();
    }
    if (c.inv.json) {
        w.end_array();
        c.out += w.take();
    }
    return status;
}

// Whether a read of name finds no such parameter (and not some other failure).
static bool parameter_missing(Client& c, const std::string& name)
{
    MuteLibrary mute;
    std::string ignored;
    return get_value(c, name, ignored) == VANTREL_ERR_NOT_FOUND;
}

// A set that fails without a finer code: the daemon may not know the name at all.
static int explain_write_failure(Client& c, int code, const std::string& name, bool waited)
{
    if (code == VANTREL_ERR_FAILED && !waited && parameter_missing(c, name))
        code = VANTREL_ERR_NOT_FOUND;
    if (code == VANTREL_ERR_NOT_FOUND)
        return fail_missing_parameter(c, name);
    return c.fail(code, Subject::Parameter, name);
}

int set_value(Client& c, const std::string& name, const std::string& value)
{
    if (require_backend(c, route_param(name)) != kExitOk)
        return kCodeNoBackend;
    int err = VANTREL_OK;
    cli_setCustomParam(name.c_str(), value.c_str(), &c.options, &err);
    return err;
}

int cmd_set(Client& c)
{
    if (!c.assignments.empty())
        return cmd_set_many(c);
    const std::string& name = c.inv.operands[0];
    const std::string& value = c.inv.operands[1] == "-" ? c.stdin_value : c.inv.operands[1];
    if (c.options.legacyOnly && param_is_mapped(name)) {
        c.error("not written: " + name +
                " is mapped, and --legacy-only keeps writes off the "
                "cache service");
        return kExitFailed;
    }
    if (route_param(name) == Backend::Mapped)
        return set_mapped(c, name, value);
    const auto start = std::chrono::steady_clock::now();
    const int err = set_value(c, name, value);
    if (err != VANTREL_OK)
        return explain_write_failure(
            c, err, name, std::chrono::steady_clock::now() - start >= std::chrono::seconds(1));
    return kExitOk;
}

// The front fails a listing of a group that neither side knows with VANTREL_ERR_FAILED: say
// which it was.
static int fail_listing(Client& c, int err, const std::string& group)
{
    if (err == VANTREL_ERR_FAILED && probe_group(c, group) == VANTREL_ERR_NOT_FOUND)
        err = VANTREL_ERR_NOT_FOUND;
    return c.fail(err, Subject::Group, group);
}

// An empty listing may be an empty group or no group at all: the name/value list tells.
int check_empty_listing(Client& c, const std::string& group)
{
    const int err = probe_group(c, group);
    if (err == VANTREL_OK)
        return kExitOk;
    return c.fail(err, Subject::Group, group);
}

// With --json, a listing that failed as a whole is the array of one entry, the group with its
// error, in the shape of the listing it stands for.
static int listing_failed(Client& c, size_t mark, int status, const std::string& group)
{
    if (!c.inv.json || status == kExitOk)
        return status;
    JsonWriter w;
    w.begin_array();
    w.begin_object();
    w.member("name", group);
    write_error_member(w, status, c.error_since(mark, status));
    w.end_object();
    w.end_array();
    c.out += w.str();
    return status;
}

int cmd_list(Client& c)
{
    const std::string& group = c.inv.operands[0];
    std::vector<ParamEntry> params;
    const size_t mark = c.errors.size();
    if (const int err = list_params(c, group, params, true); err != VANTREL_OK)
        return listing_failed(c, mark, fail_listing(c, err, group), group);
    if (params.empty())
        if (const int s = check_empty_listing(c, group); s != kExitOk)
            return listing_failed(c, mark, s, group);
    if (c.inv.json) {
        JsonWriter w;
        w.begin_array();
        for (const auto& p : params) {
            w.begin_object();
            w.member("name", p.name);
            w.member("short", p.shortName);
            w.member("type", p.type);
            if (!p.option.empty())
                w.member("option", p.option);
            w.member("backend", p.mapped ? "mapped" : "legacy");
            w.end_object();
        }
        w.end_array();
        c.out += w.str();
        return kExitOk;
    }
    size_t width = 0, type_width = 0;
    for (const auto& p : params) {
        width = std::max(width, p.name.size());
        type_width = std::max(type_width, p.type.size());
    }
    for (const auto& p : params) {
        c.out += p.name;
        c.out.append(width - p.name.size() + 2, ' ');
        c.out += p.type;
        if (!p.option.empty()) {
            c.out.append(type_width - p.type.size() + 2, ' ');
            c.out += p.option;
        }
        c.out += "\n";
    }
    return kExitOk;
}

int cmd_groups(Client& c)
{
    const std::string& group = c.inv.operands[0];
    std::vector<GroupEntry> groups;
    const size_t mark = c.errors.size();
    if (const int err = list_groups(c, group, groups); err != VANTREL_OK)
        return listing_failed(c, mark, fail_listing(c, err, group), group);
    if (groups.empty())
        if (const int s = check_empty_listing(c, group); s != kExitOk)
            return listing_failed(c, mark, s, group);
    if (c.inv.json) {
        JsonWriter w;
        w.begin_array();
        for (const auto& g : groups) {
            w.begin_object();
            w.member("name", g.name);
            w.member("short", g.shortName);
            w.end_object();
        }
        w.end_array();
        c.out += w.str();
        return kExitOk;
    }
    for (const auto& g : groups)
        c.out += g.name + "\n";
    return kExitOk;
}

// The daemon's name/value list: entries "NAME=VALUE" (or a bare NAME) divided by \x01.
static std::vector<std::pair<std::string, std::string>>
split_name_value_list(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> entries;
    size_t pos = 0;
    while (!text.empty() && pos <= text.size()) {
        size_t end = text.find('\x01', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(pos, end - pos);
        const size_t eq = entry.find('=');
        if (eq == std::string::npos)
            entries.emplace_back(entry, "");
        else
            entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        pos = end + 1;
    }
    return entries;
}

// The name/value list of a group. Without the daemon: the mapped half, when the group has one;
// without the cache service: the legacy half, when the group has one (each with a note, and
// *partial set).
static int name_value_list(Client& c, const std::string& group, OwnedList& out, bool* partial)
{
    Options o = c.options;
    if (!backend_reachable(c, Backend::Legacy)) {
        vt::tools::GroupListing names;
        if (const int err = listing(c, group, ListingKind::Params, names); err != VANTREL_OK)
            return err;
        if (require_backend(c, Backend::Mapped) != kExitOk)
            return kCodeNoBackend;
        int found = 0;
        GList* mapped = mappinglayer_get_mapped_name_value_glist(group.c_str(), &o, &found);
        out.reset(mappinglayer_get_name_value_list(nullptr, mapped));
        g_list_free_full(mapped, g_free);
        *partial = true;
        return VANTREL_OK;
    }
    if (!o.legacyOnly && !backend_reachable(c, Backend::Mapped) && group_is_mapped(group)) {
        int found = 0;
        GList* mapped = mappinglayer_get_mapped_list_for_params_in_group(group.c_str(), &found);
        const bool has_mapped = mapped != nullptr;
        g_list_free_full(mapped, g_free);
        if (has_mapped) {
            require_backend(c, Backend::Mapped);
            c.note("listing the legacy entries of " + group + " only");
            o.legacyOnly = 1;
            *partial = true;
        }
    }
    int err = VANTREL_OK;
    out.reset(cli_getNameValueList(group.c_str(), &o, &err));
    if (!out && err != VANTREL_OK)
        return err;
    return VANTREL_OK;
}

// The library's name/value list leaves out a mapped parameter whose read failed, with a warning,
// as it leaves out one the caller may not read. The mapped parameters missing from the list are
// read once more, one by one and quietly, until one fails for another reason than a right: the
// dump then lacks what a back end did not answer, which is reported with the status of that
// failure. kExitOk when every missing name is one the caller may not read; else *failed is the
// name whose read failed.
static int check_mapped_entries(Client& c, const std::string& group,
                                const std::vector<std::pair<std::string, std::string>>& entries,
                                std::string* failed)
{
    if (c.options.legacyOnly)
        return kExitOk;
    int found = 0;
    const std::vector<std::string> names =
        take_sorted_names(mappinglayer_get_mapped_list_for_params_in_group(group.c_str(), &found));
    std::set<std::string> listed;
    for (const auto& entry : entries)
        listed.insert(vt::CharPtr(g_ascii_strdown(entry.first.c_str(), -1)).get());
    Options quiet = c.options;
    quiet.quiet = 1;
    for (const auto& name : names) {
        if (listed.count(vt::CharPtr(g_ascii_strdown(name.c_str(), -1)).get()) != 0)
            continue;
        int err = VANTREL_OK;
        vt::CharPtr value(cli_getCustomParam(name.c_str(), &quiet, &err));
        if (err == VANTREL_ERR_ACCESS)
            continue;
        const int status = c.fail(code_or_failed(err), Subject::Parameter, name);
        c.error("the name/value list of " + group + " is incomplete");
        *failed = name;
        return status;
    }
    return kExitOk;
}

// What was read is printed in any case, and then what is missing from it: the status tells
// whether the list is whole. With --json the missing part is an entry with its error: the
// parameter whose read failed, or the group when a back end did not answer.
int cmd_dump(Client& c)
{
    const std::string& group = c.inv.operands[0];
    OwnedList l;
    bool partial = false;
    const size_t mark = c.errors.size();
    if (const int err = name_value_list(c, group, l, &partial); err != VANTREL_OK)
        return listing_failed(c, mark, fail_listing(c, err, group), group);
    auto entries = split_name_value_list(l ? text_of(l->cursor) : std::string());
    // The front writes an empty mapped value as the byte 0x02.
    for (auto& [name, value] : entries)
        if (value == "\x02" && param_is_mapped(name))
            value.clear();
    JsonWriter w;
    if (c.inv.json)
        w.begin_array();
    for (const auto& [name, value] : entries) {
        if (!c.inv.json) {
            c.out += name + "=" + value + "\n";
            continue;
        }
        w.begin_object();
        w.member("name", name);
        write_value_member(w, value);
        w.end_object();
    }
    c.out += w.take();
    c.flush_out();
    std::string failed = group;
    const size_t checked = c.errors.size();
    const int status = partial ? kExitNoDaemon : check_mapped_entries(c, group, entries, &failed);
    if (c.inv.json) {
        if (status != kExitOk) {
            w.begin_object();
            w.member("name", failed);
            write_error_member(w, status, c.error_since(partial ? mark : checked, status));
            w.end_object();
        }
        w.end_array();
        c.out += w.take();
    }
    return status;
}

// The "value" member of a scalar node; a scalar of another kind has none.
static void write_scalar(JsonWriter& w, Data* node)
{
    switch (node->content.scalar.kind) {
    case SCALAR_CUSTOM: {
        vt::CharPtr s(legacy_drep_getStringFromCustom(node, nullptr));
        write_value_member(w, text_of(s.get()));
        break;
    }
    case SCALAR_STRING:
        write_value_member(w, text_of(legacy_drep_getString(node)));
        break;
    case SCALAR_INT:
        w.member("value", std::to_string(legacy_drep_getInt(node)));
        break;
    default:
        break;
    }
}

static void write_tree(JsonWriter& w, Data* node, int depth)
{
    const char* type = legacy_drep_getDatatypeName(node);
    w.begin_object();
    w.member("type", type);
    if (depth > 64) { // the decoder bounds depth too; never recurse without limit
        w.end_object();
        return;
    }
    switch (node->kind) {
    case DATA_LIST:
        w.key("items");
        w.begin_array();
        for (Data* v = legacy_drep_getFirstOfList(node); v;
             v = legacy_drep_getNextToInList(node, v))
            write_tree(w, v, depth + 1);
        w.end_array();
        break;
    case DATA_HASH: {
        w.key("entries");
        w.begin_array();
        const char* key = nullptr;
        for (Data* v = legacy_drep_getNextToInHash(node, nullptr, &key); v;
             v = legacy_drep_getNextToInHash(node, v, &key)) {
            w.begin_object();
            w.member("key", text_of(key));
            w.key("value");
            write_tree(w, v, depth + 1);
            w.end_object();
        }
        w.end_array();
        break;
    }
    case DATA_SCALAR:
        write_scalar(w, node);
        break;
    default:
        break;
    }
    w.end_object();
}

int cmd_tree(Client& c)
{
    const std::string& name = c.inv.operands[0];
    if (require_backend(c, route_param(name)) != kExitOk)
        return kExitNoDaemon;
    int err = VANTREL_OK;
    OwnedData tree(cli_getComplexParam(name.c_str(), &c.options, &err));
    if (!tree || err != VANTREL_OK)
        return c.fail(code_or_failed(err), Subject::Parameter, name);
    if (c.inv.json) {
        JsonWriter w;
        write_tree(w, tree.get(), 0);
        c.out += w.str();
        return kExitOk;
    }
    // The library's printer writes to standard output itself.
    std::fflush(stdout);
    legacy_drep_recursivePrintData(tree.get());
    std::fflush(stdout);
    return kExitOk;
}

int cmd_option(Client& c)
{
    const std::string& name = c.inv.operands[0];
    const std::string& option = c.inv.operands[1];
    // A mapped parameter's options come from its mapping, where an absent one reads as "".
    if (param_is_mapped(name) && !mapped_option_present(name, option))
        return c.fail(VANTREL_ERR_NOT_FOUND, Subject::Option, option + " of " + name);
    if (!param_is_mapped(name) && require_backend(c, Backend::Legacy) != kExitOk)
        return kExitNoDaemon;
    int err = VANTREL_OK;
    vt::CharPtr text(cli_getParamOption(name.c_str(), option.c_str(), &c.options, &err));
    if (err == VANTREL_ERR_NOT_FOUND) {
        if (parameter_missing(c, name))
            return c.fail(VANTREL_ERR_NOT_FOUND, Subject::Parameter, name);
        return c.fail(VANTREL_ERR_NOT_FOUND, Subject::Option, option + " of " + name);
    }
    if (err != VANTREL_OK || !text)
        return c.fail(code_or_failed(err), Subject::Parameter, name);
    if (c.inv.json) {
        JsonWriter w;
        w.begin_object();
        w.member("name", name);
        w.member("option", option);
        write_value_member(w, text.get());
        w.end_object();
        c.out += w.str();
    } else {
        c.out += std::string(text.get()) + "\n";
    }
    return kExitOk;
}

int cmd_create(Client& c)
{
    const std::string& group = c.inv.operands[0];
    const std::string& templ = c.inv.operands[1];
    c.options.instance = c.inv.instance;
    const bool mapped = group_is_mapped(group);
    if (require_backend(c, mapped ? Backend::Mapped : Backend::Legacy) != kExitOk)
        return kExitNoDaemon;
    // The service of a mapped group makes its instances itself; the library sends no template.
    if (const std::string prefix = mapped ? mapped_instance_prefix(group) : "";
        !prefix.empty() && g_ascii_strcasecmp(prefix.c_str(), templ.c_str()) != 0)
        c.note("template " + templ + " is not used: " + group +
               " is a mapped dynamic group, whose instances take no template (give its "
               "instance prefix " +
               prefix + ")");
    int err = VANTREL_OK;
    vt::CharPtr created(cli_createDynamicGroup(group.c_str(), templ.c_str(), &c.options, &err));
    if (err != VANTREL_OK || !created) {
        err = code_or_failed(err);
        if (err == VANTREL_ERR_NO_SUCH_GROUP)
            return c.fail(err, Subject::Create, group + " (template " + templ + ")");
        if (err == VANTREL_ERR_CANNOT_CREATE && c.inv.instance >= 0)
            return c.fail(err, Subject::Create,
                          group + " (instance " + std::to_string(c.inv.instance) + ")");
        return c.fail(err, Subject::Create, group);
    }
    if (c.inv.json) {
        JsonWriter w;
        w.begin_object();
        w.member("group", group);
        w.member("instance", created.get());
        w.end_object();
        c.out += w.str();
    } else {
        c.out += std::string(created.get()) + "\n";
    }
    return kExitOk;
}

int cmd_delete(Client& c)
{
    const std::string& group = c.inv.operands[0];
    if (require_backend(c, instance_is_mapped(group) ? Backend::Mapped : Backend::Legacy) !=
        kExitOk)
        return kExitNoDaemon;
    int err = VANTREL_OK;
    cli_deleteGroup(group.c_str(), &c.options, &err);
    if (err == VANTREL_OK)
        return kExitOk;
    if (err == VANTREL_ERR_FAILED) {
        MuteLibrary mute;
        const int found = probe_group(c, group);
        if (found == VANTREL_ERR_NOT_FOUND)
            err = VANTREL_ERR_NOT_FOUND;
        // Only an instance (a group's prefix and its number) can go; root.Brand is no instance.
        const std::string last = last_component(group);
        if (found == VANTREL_OK && (last.empty() || !g_ascii_isdigit(last.back()))) {
            c.error("not deleted: " + group +
                    " is not an instance of a dynamic group (only instances such as "
                    "root.Image.I1 can be deleted)");
            return kExitFailed;
        }
    }
    return c.fail(err, Subject::Group, group);
}

int cmd_sync(Client& c)
{
    // Both sides' answers count: cli_sync only logs a failed cache sync, so the cache service
    // is asked here first, and then the daemon.
    if (require_backend(c, Backend::Legacy) != kExitOk)
        return kExitNoDaemon;
    Options o = c.options;
    bool cache_failed = false;
    if (!o.legacyOnly && !backend_reachable(c, Backend::Mapped)) {
        require_backend(c, Backend::Mapped);
        c.note("storing the daemon's values only");
    } else if (!o.legacyOnly) {
        GError* error = nullptr;
        cache_failed = !valstash_call_syncmethod(&error);
        if (cache_failed)
            c.error(std::string("the cache service's sync failed: ") +
                    (error && error->message ? error->message : "no message"));
        g_clear_error(&error);
    }
    o.legacyOnly = 1;
    int err = VANTREL_OK;
    cli_sync(&o, &err);
    if (err != VANTREL_OK)
        return c.fail(err, Subject::Parameter, "sync");
    return cache_failed ? kExitFailed : kExitOk;
}

// The process behind the daemon's socket, from the kernel's credentials of the listener; 0 when
// it cannot be told (no answer, or a daemon of another pid namespace).
pid_t legacy_daemon_pid()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, vt::contract::kLegacySocketPath, sizeof addr.sun_path - 1);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    return ok ? cred.pid : 0;
}

// The daemon opens the file by its path in its own mount namespace, which under its unit has a
// /tmp of its own and no /home: true when the daemon would find another file there, or none.
// Root alone may load a file and root alone may look into the daemon's root through /proc; when
// that cannot be done the daemon's own answer stands.
bool hidden_from_daemon(const std::string& path)
{
    if (geteuid() != 0)
        return false;
    const pid_t pid = legacy_daemon_pid();
    if (pid <= 0)
        return false;
    const std::string daemon_root = "/proc/" + std::to_string(pid) + "/root";
    struct stat root_st {};
    if (stat((daemon_root + "/").c_str(), &root_st) != 0)
        return false;
    struct stat mine {};
    struct stat theirs {};
    if (stat(path.c_str(), &mine) != 0)
        return false;
    if (stat((daemon_root + path).c_str(), &theirs) != 0)
        return true;
    return mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino;
}

int cmd_load(Client& c)
{
    if (require_backend(c, Backend::Legacy) != kExitOk)
        return kExitNoDaemon;
    if (hidden_from_daemon(c.load_path)) {
        c.error("vantreld does not see " + c.load_path +
                " (its unit gives it a /tmp of its own and no /home): put the file where the "
                "daemon can read it, such as /etc/vantreld or /var/lib/vantreld; nothing was "
                "sent");
        return kExitBadFile;
    }
    int err = VANTREL_OK;
    cli_readGroupFile(c.load_path.c_str(), &c.options, &err);
    if (err == VANTREL_OK)
        return kExitOk;
    if (err == VANTREL_ERR_FAILED) {
        c.error("definitions file refused by the daemon (see its log): " + c.load_path);
        return kExitFailed;
    }
    return c.fail(err, Subject::Parameter, c.load_path);
}

} // namespace vtc
