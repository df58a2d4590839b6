// The describe request (command 15, vantreld's own): what the store knows of a name or of a
// subtree, for the library's schema. Every entry carries its kind, type, default, effective
// access text, options, the file and line that declared it, and for a dynamic group its
// template, instance prefix and limit. The option request already hands every option to any
// client, and the access texts decide nothing here, so the request carries no identity.
#include "server.h"

#include <string>
#include <vector>

namespace vtd {

using namespace vt::legacy;

namespace {

void add_options(const std::map<std::string, std::string>& options, DescribeEntry* e)
{
    for (const auto& [k, v] : options)
        e->options.emplace_back(k, v);
}

} // namespace

bool Server::on_describe(Conn& c, Body body)
{
    DescribeRequest req;
    if (!read_request(body, req) || req.version != kDescribeVersion)
        return false;
    std::vector<DescribeEntry> entries;
    auto param_entry = [&](const Param& p) {
        DescribeEntry e;
        e.kind = kDescribeParameter;
        e.flags = p.constant ? kDescribeConst : 0;
        e.name = p.name;
        e.type = p.type;
        e.def = p.def;
        e.access = p.access;
        e.file = store_.declared_file(p.declared);
        e.line = p.declared.line;
        add_options(p.options, &e);
        entries.push_back(std::move(e));
    };
    auto group_entry = [&](const Group& g) {
        DescribeEntry e;
        e.kind = g.dynamic ? kDescribeDynamic : g.instance ? kDescribeInstance : kDescribeGroup;
        e.name = g.name;
        e.file = store_.declared_file(g.declared);
        e.line = g.declared.line;
        if (g.dynamic) {
            e.access = g.access;
            e.templ = g.templ;
            e.prefix = g.prefix;
            e.max_instances = static_cast<unsigned>(g.max_instances);
        } else if (g.instance) {
            if (const Group* dyn = store_.group_by_key(g.dynamic_key))
                e.access = dyn->access;
        }
        add_options(g.options, &e);
        entries.push_back(std::move(e));
    };
    if (Param* p = store_.find_param(req.name)) {
        param_entry(*p);
    } else if (Group* g = store_.find_group(req.name)) {
        group_entry(*g);
        if (req.flags & kDescribeSubtree) {
            // The groups below, depth first without recursion, then every parameter below.
            std::vector<const Group*> pending;
            auto push_children = [&](const Group& of) {
                if (const auto* kids = store_.children_of(of.name))
                    for (auto it = kids->rbegin(); it != kids->rend(); ++it)
                        pending.push_back(*it);
            };
            push_children(*g);
            while (!pending.empty()) {
                const Group* next = pending.back();
                pending.pop_back();
                group_entry(*next);
                push_children(*next);
            }
            if (const auto* params = store_.params_of(g->name))
                for (const Param* q : *params)
                    param_entry(*q);
        }
    } else {
        return reply(c, kStatusNotFound);
    }
    size_t total = kMinAnswer + 4;
    for (const auto& e : entries) {
        if (!e.fits())
            return reply(c, kStatusFailed);
        total += e.size();
    }
    if (total > kMaxAnswer)
        return reply(c, kStatusFailed);
    std::string out(total - kMinAnswer, '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries)
        e.write(w);
    return reply(c, kStatusOk, out);
}

} // namespace vtd
