// The legacy side of the schema. vantreld answers the describe request (command 15) with
// everything it knows of a name or a subtree; it is sent on a connection of the schema's own,
// never the legacy client's and never under global_mutex, so that a daemon that does not know
// the request (and closes the connection or answers with another status) costs the process's
// requests nothing. Such a daemon is then asked what the ordinary requests tell: the parameters
// and child groups of a group (listing steps), each parameter's type (its listing entry) and its
// options "type", "accessControl", "description", "unit" and "labels". That gives no default, no
// template and no declaration, and its changes are seen by polling.
#include "schema/schema_internal.h"

#include <vantrel/legacy.h>

#include "contract/paths.h"
#include "legacy/protocol.h"
#include "support/support.h"
#include "transport/transport.h"

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace vt::schema {

namespace {

namespace lp = vt::legacy;
namespace tr = vt::transport;

// The outcome of one exchange on the schema's connection.
enum class Exchange { answered, refused_connection, failed };

// Sends one request on a connection of its own and reads its answer (the status byte and what
// follows it): each step bounded by the reply time-out.
Exchange call_once(const std::string& request, std::string* payload)
{
    const int fd = tr::stream_socket();
    if (fd == -1)
        return Exchange::failed;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    tr::bound_sends(fd, tr::kReplyTimeoutMs);
    if (tr::connect_to(fd, vt::contract::kLegacySocketPath) != 0)
        return Exchange::refused_connection;
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Exchange::failed;
        sent += static_cast<size_t>(n);
    }
    const int64_t deadline = tr::monotonic_ms() + tr::kReplyTimeoutMs;
    auto read_exact = [&](size_t want, std::string* out) {
        out->resize(want);
        for (size_t got = 0; got < want;) {
            if (!tr::wait_readable(fd, deadline))
                return false;
            const ssize_t n = ::recv(fd, out->data() + got, want - got, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    std::string head;
    if (!read_exact(lp::kAnswerLengthBytes, &head))
        return Exchange::failed;
    const size_t total = lp::answer_length(reinterpret_cast<const uint8_t*>(head.data()));
    if (total < lp::kMinAnswer)
        return Exchange::failed;
    return read_exact(total - lp::kAnswerLengthBytes, payload) ? Exchange::answered
                                                               : Exchange::failed;
}

std::string option_of(const std::map<std::string, std::string>& options, const char* name)
{
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
}

// The rights, constraint and annotations of a parameter entry from its access text and options.
void complete_parameter(Entry* e, const std::string& access,
                        const std::map<std::string, std::string>& options, const Rights& rights)
{
    e->read = rights.may(VANTREL_ACCESS_READ, access);
    e->write = !e->constant && rights.may(VANTREL_ACCESS_WRITE, access);
    apply_type_option(e, option_of(options, "type"));
    apply_annotations(e, option_of(options, "description"), option_of(options, "unit"),
                      option_of(options, "labels"));
}

Entry from_describe(const lp::DescribeEntry& d, const Rights& rights)
{
    Entry e;
    e.backend = VANTREL_SCHEMA_LEGACY;
    e.name.assign(d.name);
    e.file.assign(d.file);
    e.line = d.line;
    e.watch = VANTREL_SCHEMA_WATCH_EVENTS;
    std::map<std::string, std::string> options;
    for (const auto& [k, v] : d.options)
        options.emplace(std::string(k), std::string(v));
    const std::string access(d.access);
    switch (d.kind) {
    case lp::kDescribeParameter:
        e.kind = VANTREL_SCHEMA_PARAMETER;
        e.type.assign(d.type);
        e.has_default = true;
        e.def.assign(d.def);
        e.constant = d.flags & lp::kDescribeConst;
        complete_parameter(&e, access, options, rights);
        return e;
    case lp::kDescribeDynamic:
        e.kind = VANTREL_SCHEMA_DYNAMIC_GROUP;
        e.templates.emplace_back(d.templ);
        e.max_instances = d.max_instances;
        e.read = true;
        e.create = rights.may(VANTREL_ACCESS_CREATE, access);
        e.del = rights.may(VANTREL_ACCESS_DELETE, access);
        break;
    case lp::kDescribeInstance:
        e.kind = VANTREL_SCHEMA_INSTANCE;
        e.read = true;
        e.del = rights.may(VANTREL_ACCESS_DELETE, access);
        break;
    default:
        e.kind = VANTREL_SCHEMA_GROUP;
        e.read = true;
        break;
    }
    apply_annotations(&e, option_of(options, "description"), option_of(options, "unit"),
                      option_of(options, "labels"));
    return e;
}

// ---- a daemon without the describe request ----------------------------------------------------

struct LegacyOptions {
    Options o;
    explicit LegacyOptions(const Caller& c)
    {
        legacy_cli_resetOptions(&o);
        o.uid = c.uid;
        o.gid = c.gid;
        o.quiet = 1;
    }
};

std::string param_option(const std::string& name, const char* option, LegacyOptions& lo)
{
    int err = 0;
    vt::CharPtr text(legacy_cli_getParamOption(name.c_str(), option, &lo.o, &err));
    return err == 0 && text ? std::string(text.get()) : std::string();
}

// Every parameter of a group and its subgroups, with its type, from the listing steps; false
// when the group does not exist.
bool list_params(const std::string& group, LegacyOptions& lo,
                 std::vector<std::pair<std::string, std::string>>* out)
{
    int err = 0;
    GroupContext* ctx = legacy_cli_getParamsInGroup(group.c_str(), &lo.o, &err);
    if (!ctx)
        return false;
    // A group that does not exist fails at its first step.
    bool any = false;
    while (legacy_cli_getParamInGroup(ctx, &lo.o, &err), err == 0 && !ctx->atEnd) {
        any = true;
        out->emplace_back(ctx->paramName ? ctx->paramName : "",
                          ctx->paramExtra ? ctx->paramExtra : "");
    }
    legacy_cli_cleanupGroupContext(ctx);
    return any || err == 0;
}

void list_groups(const std::string& group, LegacyOptions& lo, std::vector<std::string>* out,
                 unsigned depth)
{
    if (depth > 64)
        return;
    int err = 0;
    GroupContext* ctx = legacy_cli_getChildGroupsInGroup(group.c_str(), &lo.o, &err);
    if (!ctx)
        return;
    std::vector<std::string> here;
    while (legacy_cli_getChildGroupInGroup(ctx, &lo.o, &err), err == 0 && !ctx->atEnd)
        if (ctx->childName)
            here.emplace_back(ctx->childName);
    legacy_cli_cleanupGroupContext(ctx);
    for (const auto& g : here) {
        out->push_back(g);
        list_groups(g, lo, out, depth + 1);
    }
}

Entry fallback_parameter(const std::string& name, const std::string& type, LegacyOptions& lo,
                         const Rights& rights)
{
    Entry e;
    e.backend = VANTREL_SCHEMA_LEGACY;
    e.kind = VANTREL_SCHEMA_PARAMETER;
    e.name = name;
    e.type = type;
    e.watch = VANTREL_SCHEMA_WATCH_POLLED;
    std::map<std::string, std::string> options;
    for (const char* o : {"type", "accessControl", "description", "unit", "labels"})
        options.emplace(o, param_option(name, o, lo));
    std::string access = options["accessControl"];
    if (access.empty())
        access = ":1";
    complete_parameter(&e, access, options, rights);
    return e;
}

std::string parent_of(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

Found describe_by_listing(const std::string& name, bool subtree, const Caller& caller,
                          std::deque<Entry>* out)
{
    LegacyOptions lo(caller);
    Rights rights(caller);
    std::vector<std::pair<std::string, std::string>> params;
    if (list_params(name, lo, &params) && !params.empty()) {
        // A group.
        Entry g;
        g.backend = VANTREL_SCHEMA_LEGACY;
        g.kind = VANTREL_SCHEMA_GROUP;
        g.name = name;
        g.read = true;
        g.watch = VANTREL_SCHEMA_WATCH_POLLED;
        out->push_back(std::move(g));
        if (!subtree)
            return Found::yes;
        std::vector<std::string> groups;
        list_groups(name, lo, &groups, 0);
        for (const auto& sub : groups) {
            Entry s;
            s.backend = VANTREL_SCHEMA_LEGACY;
            s.kind = VANTREL_SCHEMA_GROUP;
            s.name = sub;
            s.read = true;
            s.watch = VANTREL_SCHEMA_WATCH_POLLED;
            out->push_back(std::move(s));
        }
        for (const auto& [p, type] : params)
            out->push_back(fallback_parameter(p, type, lo, rights));
        return Found::yes;
    }
    // A parameter: its type is in its group's listing.
    params.clear();
    if (!list_params(parent_of(name), lo, &params))
        return Found::no;
    for (const auto& [p, type] : params)
        if (g_ascii_strcasecmp(p.c_str(), name.c_str()) == 0) {
            out->push_back(fallback_parameter(p, type, lo, rights));
            return Found::yes;
        }
    return Found::no;
}

} // namespace

Found describe_legacy(const std::string& name, bool subtree, const Caller& caller,
                      std::deque<Entry>* out)
{
    lp::DescribeRequest req;
    req.flags = subtree ? lp::kDescribeSubtree : 0;
    req.name = name;
    if (req.size() > lp::kMaxRequest)
        return Found::no;
    std::string frame(req.size(), '\0');
    lp::LeWriter w(reinterpret_cast<uint8_t*>(frame.data()), frame.size());
    w.u16(static_cast<unsigned>(frame.size()));
    req.write(w);
    std::string payload;
    switch (call_once(frame, &payload)) {
    case Exchange::refused_connection:
        return Found::unreachable;
    case Exchange::failed:
        return describe_by_listing(name, subtree, caller, out);
    case Exchange::answered:
        break;
    }
    const uint8_t status = static_cast<uint8_t>(payload[0]);
    if (status == lp::kStatusNotFound)
        return Found::no;
    if (status != lp::kStatusOk)
        return describe_by_listing(name, subtree, caller, out);
    lp::LeReader r(reinterpret_cast<const uint8_t*>(payload.data()) + 1, payload.size() - 1);
    uint32_t n = 0;
    if (!r.u32(n))
        return Found::unreachable;
    Rights rights(caller);
    std::deque<Entry> got;
    for (uint32_t i = 0; i < n; ++i) {
        lp::DescribeEntry d;
        if (!d.read(r))
            return Found::unreachable;
        got.push_back(from_describe(d, rights));
    }
    for (auto& e : got)
        out->push_back(std::move(e));
    return Found::yes;
}

} // namespace vt::schema
