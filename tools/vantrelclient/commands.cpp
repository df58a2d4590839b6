// The read and write subcommands of vantrelclient, each one or a few legacy_cli_* requests.
//
// Failures of the library come back as bare codes; where a code alone would mislead (a set or
// delete that fails with -1 because the name does not exist, an option request whose -2 may
// mean the parameter or the option), one more read request finds the precise reason.
#include "client.h"

#include "json.h"

#include <cstdio>
#include <cstring>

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
    error(error_message(code, subject, name));
    return exit_status_for(code);
}

// A listing is one request per entry; the daemon's index is 16 bits, so a listing can never
// hold more entries than this and a daemon that never ends one cannot keep us looping.
static constexpr int kMaxListing = 65535;

// One listing request, then one request per entry until the daemon says the listing is done.
template <typename Entry, typename MakeEntry>
int read_listing(Client& c, GroupContext* (*open)(const char*, Options*, int*),
                 void (*next)(GroupContext*, Options*, int*), const std::string& group,
                 MakeEntry make_entry, std::vector<Entry>& out)
{
    out.clear();
    int err = 0;
    OwnedContext ctx(open(group.c_str(), &c.options, &err));
    if (!ctx)
        return code_or_failed(err);
    for (int i = 0; i <= kMaxListing; ++i) {
        next(ctx.get(), &c.options, &err);
        if (err != 0)
            return err;
        if (ctx->atEnd)
            return 0;
        out.push_back(make_entry(*ctx));
    }
    return -1;
}

static std::string text_or_empty(const char* s)
{
    return s ? s : "";
}

int list_params(Client& c, const std::string& group, std::vector<ParamEntry>& out)
{
    return read_listing(
        c, legacy_cli_getParamsInGroup, legacy_cli_getParamInGroup, group,
        [](const GroupContext& ctx) {
            return ParamEntry{text_or_empty(ctx.paramName), text_or_empty(ctx.paramShortName),
                              text_or_empty(ctx.paramExtra)};
        },
        out);
}

int list_groups(Client& c, const std::string& group, std::vector<GroupEntry>& out)
{
    return read_listing(
        c, legacy_cli_getChildGroupsInGroup, legacy_cli_getChildGroupInGroup, group,
        [](const GroupContext& ctx) {
            return GroupEntry{text_or_empty(ctx.childName), text_or_empty(ctx.childShortName)};
        },
        out);
}

int probe_group(Client& c, const std::string& group)
{
    Options o = c.options;
    o.namesOnly = 1;
    int err = 0;
    OwnedList l(legacy_cli_getNameValueList(group.c_str(), &o, &err));
    if (l)
        return 0;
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
    int err = 0;
    vt::CharPtr v(legacy_cli_getCustomParam(name.c_str(), &c.options, &err));
    if (err != 0)
        return err;
    value = text_or_empty(v.get());
    return 0;
}

// A string get fails with -1 on a list or a hash; say so instead of "request failed".
static int explain_get_failure(Client& c, int code, const std::string& name)
{
    if (code == -1) {
        int err = 0;
        OwnedData tree(legacy_cli_getComplexParam(name.c_str(), &c.options, &err));
        if (tree && err == 0 && (tree->kind == DATA_LIST || tree->kind == DATA_HASH)) {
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
        if (err != 0) {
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
    return get_value(c, name, ignored) == -2;
}

// A set that fails without a finer code: the daemon may not know the name at all.
static int explain_write_failure(Client& c, int code, const std::string& name)
{
    if (code == -1 && parameter_missing(c, name))
        code = -2;
    return c.fail(code, Subject::Parameter, name);
}

int set_value(Client& c, const std::string& name, const std::string& value)
{
    int err = 0;
    legacy_cli_setCustomParam(name.c_str(), value.c_str(), &c.options, &err);
    return err;
}

int cmd_set(Client& c)
{
    const std::string& name = c.inv.operands[0];
    const std::string& value = c.inv.operands[1] == "-" ? c.stdin_value : c.inv.operands[1];
    const int err = set_value(c, name, value);
    if (err != 0)
        return explain_write_failure(c, err, name);
    return kExitOk;
}

// An empty listing may be an empty group or no group at all: the name/value list tells.
int check_empty_listing(Client& c, const std::string& group)
{
    const int err = probe_group(c, group);
    if (err == 0)
        return kExitOk;
    return c.fail(err, Subject::Group, group);
}

int cmd_list(Client& c)
{
    const std::string& group = c.inv.operands[0];
    std::vector<ParamEntry> params;
    if (const int err = list_params(c, group, params); err != 0)
        return c.fail(err, Subject::Group, group);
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
            w.end_object();
        }
        w.end_array();
        c.out += w.str();
        return kExitOk;
    }
    size_t width = 0;
    for (const auto& p : params)
        width = std::max(width, p.name.size());
    for (const auto& p : params) {
        c.out += p.name;
        c.out.append(width - p.name.size() + 2, ' ');
        c.out += p.type + "\n";
    }
    return kExitOk;
}

int cmd_groups(Client& c)
{
    const std::string& group = c.inv.operands[0];
    std::vector<GroupEntry> groups;
    if (const int err = list_groups(c, group, groups); err != 0)
        return c.fail(err, Subject::Group, group);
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

int cmd_dump(Client& c)
{
    const std::string& group = c.inv.operands[0];
    int err = 0;
    OwnedList l(legacy_cli_getNameValueList(group.c_str(), &c.options, &err));
    if (!l || err != 0)
        return c.fail(code_or_failed(err), Subject::Group, group);
    const auto entries = split_name_value_list(text_or_empty(l->cursor));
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
        write_value_member(w, text_or_empty(s.get()));
        break;
    }
    case SCALAR_STRING:
        write_value_member(w, text_or_empty(legacy_drep_getString(node)));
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
            w.member("key", text_or_empty(key));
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
    int err = 0;
    OwnedData tree(legacy_cli_getComplexParam(name.c_str(), &c.options, &err));
    if (!tree || err != 0)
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
    int err = 0;
    vt::CharPtr text(legacy_cli_getParamOption(name.c_str(), option.c_str(), &c.options, &err));
    if (err == -2) {
        if (parameter_missing(c, name))
            return c.fail(-2, Subject::Parameter, name);
        return c.fail(-2, Subject::Option, option + " of " + name);
    }
    if (err != 0 || !text)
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
    int err = 0;
    vt::CharPtr created(
        legacy_cli_createDynamicGroup(group.c_str(), templ.c_str(), &c.options, &err));
    if (err != 0 || !created) {
        err = code_or_failed(err);
        if (err == -4)
            return c.fail(err, Subject::Create, group + " (template " + templ + ")");
        if (err == -8 && c.inv.instance >= 0)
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
    int err = 0;
    legacy_cli_deleteGroup(group.c_str(), &c.options, &err);
    if (err == 0)
        return kExitOk;
    if (err == -1 && probe_group(c, group) == -2)
        err = -2;
    return c.fail(err, Subject::Group, group);
}

int cmd_sync(Client& c)
{
    int err = 0;
    legacy_cli_sync(&c.options, &err);
    if (err != 0)
        return c.fail(err, Subject::Parameter, "sync");
    return kExitOk;
}

int cmd_load(Client& c)
{
    int err = 0;
    legacy_cli_readGroupFile(c.load_path.c_str(), &c.options, &err);
    if (err == 0)
        return kExitOk;
    if (err == -1) {
        c.error("definitions file refused by the daemon (see its log): " + c.load_path);
        return kExitFailed;
    }
    return c.fail(err, Subject::Parameter, c.load_path);
}

} // namespace vtc
