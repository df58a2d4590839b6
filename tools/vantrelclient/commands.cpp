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
#include "json.h"

#include <vantrel/cache.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace vtc {

void Client::error(const std::string& message) const
{
    std::fprintf(stderr, "vantrelclient: %s\n", message.c_str());
}

void Client::note(const std::string& message) const
{
    if (!inv.quiet)
        error(message);
}

int Client::fail(int code, Subject subject, const std::string& name) const
{
    if (code == kCodeNoBackend)
        return kExitNoDaemon;
    error(error_message(code, subject, name));
    return exit_status_for(code);
}

// A context opened by open and stepped by next until the listing is done. The front's
// listings step through names it received in one answer; the legacy client's own steps end
// with a failure where their 16-bit index runs out, so neither can keep us looping.
template <typename Entry, typename MakeEntry>
int read_listing(Client& c, GroupContext* (*open)(const char*, Options*, int*),
                 void (*next)(GroupContext*, Options*, int*), const std::string& group,
                 MakeEntry make_entry, std::vector<Entry>& out)
{
    out.clear();
    int err = VANTREL_OK;
    OwnedContext ctx(open(group.c_str(), &c.options, &err));
    if (!ctx)
        return code_or_failed(err);
    while (true) {
        next(ctx.get(), &c.options, &err);
        if (err != VANTREL_OK)
            return err;
        if (ctx->atEnd)
            return VANTREL_OK;
        out.push_back(make_entry(*ctx));
    }
}

// The names of a list of new strings, sorted as the front sorts them, each once; frees list.
static std::vector<std::string> take_sorted_names(GList* list)
{
    list = g_list_sort(list, [](gconstpointer a, gconstpointer b) {
        return param_compare_func(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    std::vector<std::string> names;
    for (GList* l = list; l; l = l->next)
        if (names.empty() || names.back() != static_cast<const char*>(l->data))
            names.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(list, g_free);
    return names;
}

static std::string last_component(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Without the daemon the listing of a group that the mapping tree holds is its mapped half
// (asked of the mapping layer directly: the front would wait for the daemon first). The
// legacy half is left out with a note; a group the tree does not hold needs the daemon.
// Returns 0 with the names, or kCodeNoBackend.
static int mapped_half(Client& c, const std::string& group, bool groups,
                       std::vector<std::string>& names)
{
    int found = 0;
    GList* list = nullptr;
    if (!c.options.legacyOnly)
        list = groups ? mappinglayer_get_mapped_list_for_groups_in_group(group.c_str(), &found)
                      : mappinglayer_get_mapped_list_for_params_in_group(group.c_str(), &found);
    if (!found || !list) {
        g_list_free_full(list, g_free);
        require_backend(c, Backend::Legacy);
        return kCodeNoBackend;
    }
    names = take_sorted_names(list);
    require_backend(c, Backend::Legacy);
    c.note("listing the mapped entries of " + group + " only");
    return VANTREL_OK;
}

// The custom types of the daemon's own listing of group: the front's listing carries names
// only. Empty when the daemon cannot list the group (a purely mapped one). The daemon's listing
// reaches the first 65,536 entries of a group; legacy_type gives the others.
static std::map<std::string, std::string> legacy_types(Client& c, const std::string& group)
{
    std::map<std::string, std::string> types;
    std::vector<ParamEntry> entries;
    read_listing(
        c, legacy_cli_getParamsInGroup, legacy_cli_getParamInGroup, group,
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

int list_params(Client& c, const std::string& group, std::vector<ParamEntry>& out,
                bool with_options)
{
    out.clear();
    std::vector<std::string> names;
    const bool legacy = backend_reachable(c, Backend::Legacy);
    if (legacy) {
        std::vector<ParamEntry> listed;
        const int err = read_listing(
            c, cli_getParamsInGroup, cli_getParamInGroup, group,
            [](const GroupContext& ctx) {
                return ParamEntry{text_of(ctx.paramName), text_of(ctx.paramShortName), "", "",
                                  false};
            },
            listed);
        if (err != VANTREL_OK)
            return err;
        for (auto& e : listed)
            names.push_back(std::move(e.name));
    } else if (const int err = mapped_half(c, group, false, names); err != VANTREL_OK) {
        return err;
    }
    std::map<std::string, std::string> types;
    bool types_read = false;
    for (const auto& name : names) {
        ParamEntry e{name, last_component(name), "", "", false};
        const MappedInfo m = mapped_info(name);
        if (m.mapped) {
            e.mapped = true;
            e.type = m.kind;
            e.option = m.type_option;
        } else {
            if (!types_read) {
                types = legacy_types(c, group);
                types_read = true;
            }
            if (auto t = types.find(name); t != types.end())
                e.type = t->second;
            else
                e.type = legacy_type(c, name);
            if (with_options)
                e.option = legacy_type_option(c, name);
        }
        out.push_back(std::move(e));
    }
    return VANTREL_OK;
}

int list_groups(Client& c, const std::string& group, std::vector<GroupEntry>& out)
{
    out.clear();
    if (!backend_reachable(c, Backend::Legacy)) {
        std::vector<std::string> names;
        if (const int err = mapped_half(c, group, true, names); err != VANTREL_OK)
            return err;
        for (const auto& n : names)
            out.push_back({n, last_component(n)});
        return VANTREL_OK;
    }
    return read_listing(
        c, cli_getChildGroupsInGroup, cli_getChildGroupInGroup, group,
        [](const GroupContext& ctx) {
            return GroupEntry{text_of(ctx.childName), text_of(ctx.childShortName)};
        },
        out);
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

// Value of one parameter as text (a tree without a scalar reads as the empty text).
int get_value(Client& c, const std::string& name, std::string& value)
{
    if (require_backend(c, route_param(name)) != kExitOk)
        return kCodeNoBackend;
    int err = VANTREL_OK;
    vt::CharPtr v(cli_getCustomParam(name.c_str(), &c.options, &err));
    if (err != VANTREL_OK)
        return err;
    value = text_of(v.get());
    return VANTREL_OK;
}

// A string get fails with VANTREL_ERR_FAILED on a list or a hash; say so instead of "request
// failed".
static int explain_get_failure(Client& c, int code, const std::string& name)
{
    if (code == VANTREL_ERR_FAILED) {
        int err = VANTREL_OK;
        OwnedData tree(cli_getComplexParam(name.c_str(), &c.options, &err));
        if (tree && err == VANTREL_OK && (tree->kind == DATA_LIST || tree->kind == DATA_HASH)) {
            c.error("value is a " + std::string(legacy_drep_getDatatypeName(tree.get())) +
                    ", not text (use 'tree'): " + name);
            return kExitFailed;
        }
    }
    return c.fail(code, Subject::Parameter, name);
}

int cmd_get(Client& c)
{
    JsonWriter w;
    if (c.inv.json)
        w.begin_array();
    int status = kExitOk;
    const bool several = c.inv.operands.size() > 1;
    for (const auto& name : c.inv.operands) {
        std::string value;
        const int err = get_value(c, name, value);
        if (err != VANTREL_OK) {
            const int s = explain_get_failure(c, err, name);
            if (status == kExitOk)
                status = s;
            continue;
        }
        if (c.inv.json) {
            w.begin_object();
            w.member("name", name);
            write_value_member(w, value);
            w.end_object();
        } else if (several) {
            c.out += name + "=" + value + "\n";
        } else {
            c.out += value + "\n";
        }
    }
    if (c.inv.json) {
        w.end_array();
        c.out += w.str();
    }
    return status;
}

// Whether a read of name finds no such parameter (and not some other failure).
static bool parameter_missing(Client& c, const std::string& name)
{
    std::string ignored;
    return get_value(c, name, ignored) == VANTREL_ERR_NOT_FOUND;
}

// A set that fails without a finer code: the daemon may not know the name at all.
static int explain_write_failure(Client& c, int code, const std::string& name)
{
    if (code == VANTREL_ERR_FAILED && parameter_missing(c, name))
        code = VANTREL_ERR_NOT_FOUND;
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
    const std::string& name = c.inv.operands[0];
    const std::string& value = c.inv.operands[1] == "-" ? c.stdin_value : c.inv.operands[1];
    if (c.options.legacyOnly && param_is_mapped(name)) {
        c.error("not written: " + name +
                " is mapped, and --legacy-only keeps writes off the "
                "cache service");
        return kExitFailed;
    }
    const int err = set_value(c, name, value);
    if (err != VANTREL_OK)
        return explain_write_failure(c, err, name);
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

int cmd_list(Client& c)
{
    const std::string& group = c.inv.operands[0];
    std::vector<ParamEntry> params;
    if (const int err = list_params(c, group, params, true); err != VANTREL_OK)
        return fail_listing(c, err, group);
    if (params.empty())
        if (const int s = check_empty_listing(c, group); s != kExitOk)
            return s;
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
    if (const int err = list_groups(c, group, groups); err != VANTREL_OK)
        return fail_listing(c, err, group);
    if (groups.empty())
        if (const int s = check_empty_listing(c, group); s != kExitOk)
            return s;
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
// without the cache service: the legacy half, when the group has one (each with a note).
static int name_value_list(Client& c, const std::string& group, OwnedList& out)
{
    Options o = c.options;
    if (!backend_reachable(c, Backend::Legacy)) {
        std::vector<std::string> names;
        if (const int err = mapped_half(c, group, false, names); err != VANTREL_OK)
            return err;
        if (require_backend(c, Backend::Mapped) != kExitOk)
            return kCodeNoBackend;
        int found = 0;
        GList* mapped = mappinglayer_get_mapped_name_value_glist(group.c_str(), &o, &found);
        out.reset(mappinglayer_get_name_value_list(nullptr, mapped));
        g_list_free_full(mapped, g_free);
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
        }
    }
    int err = VANTREL_OK;
    out.reset(cli_getNameValueList(group.c_str(), &o, &err));
    if (!out && err != VANTREL_OK)
        return err;
    return VANTREL_OK;
}

int cmd_dump(Client& c)
{
    const std::string& group = c.inv.operands[0];
    OwnedList l;
    if (const int err = name_value_list(c, group, l); err != VANTREL_OK)
        return fail_listing(c, err, group);
    if (!l)
        return kExitOk; // an empty group
    auto entries = split_name_value_list(text_of(l->cursor));
    // The front writes an empty mapped value as the byte 0x02.
    for (auto& [name, value] : entries)
        if (value == "\x02" && param_is_mapped(name))
            value.clear();
    if (c.inv.json) {
        JsonWriter w;
        w.begin_array();
        for (const auto& [name, value] : entries) {
            w.begin_object();
            w.member("name", name);
            write_value_member(w, value);
            w.end_object();
        }
        w.end_array();
        c.out += w.str();
        return kExitOk;
    }
    for (const auto& [name, value] : entries)
        c.out += name + "=" + value + "\n";
    return kExitOk;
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
    if (require_backend(c, group_is_mapped(group) ? Backend::Mapped : Backend::Legacy) != kExitOk)
        return kExitNoDaemon;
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
    if (err == VANTREL_ERR_FAILED && probe_group(c, group) == VANTREL_ERR_NOT_FOUND)
        err = VANTREL_ERR_NOT_FOUND;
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

int cmd_load(Client& c)
{
    if (require_backend(c, Backend::Legacy) != kExitOk)
        return kExitNoDaemon;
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
