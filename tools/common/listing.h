// Listing a group when a back end may be away, for the programs around the library.
//
// The front's listings (cli_getParamsInGroup, cli_getChildGroupsInGroup) ask the legacy daemon
// for every group and wait for it when it is not there (a minute of connection attempts). A
// program that must answer at once asks the daemon's socket first (probe_socket) and, without
// the daemon, lists the group's mapped half alone: the names the mapping tree holds for it,
// asked of the mapping layer directly. The caller says so to its user (GroupListing::partial).
#pragma once

#include <vantrel/front.h>

#include <glib.h>

#include <string>
#include <vector>

namespace vt::tools {

// The result of a listing that was not sent because its back end does not answer. Not a
// library code (those are >= 0).
inline constexpr int kNoBackend = -1000;

// 0 when something accepts a connection on the unix stream socket at path, else the errno of
// the one attempt. Never waits for a daemon to appear.
int probe_socket(const char* path);

// The last component of a dotted name ("root.A.B" -> "B").
std::string last_component(const std::string& name);

// The names of a list of new strings (g_malloc'ed), sorted as the front sorts its listings
// (param_compare_func), each once; frees the list.
std::vector<std::string> take_sorted_names(GList* list);

// Steps a listing that open starts and next continues until it is done; make_entry turns the
// context at each step into an Entry. Returns 0 with the entries, or the library's code (a
// failed open that stored none is VANTREL_ERR_FAILED). The front's listings step through names
// received in one answer; the legacy client's own end with a failure where their 16-bit index
// runs out, so neither keeps this looping.
template <typename Entry, typename MakeEntry>
int read_listing(GroupContext* (*open)(const char*, Options*, int*),
                 void (*next)(GroupContext*, Options*, int*), const std::string& group,
                 Options* options, MakeEntry make_entry, std::vector<Entry>& out)
{
    out.clear();
    int err = VANTREL_OK;
    GroupContext* ctx = open(group.c_str(), options, &err);
    if (!ctx)
        return err != VANTREL_OK ? err : VANTREL_ERR_FAILED;
    for (;;) {
        next(ctx, options, &err);
        if (err != VANTREL_OK || ctx->atEnd)
            break;
        out.push_back(make_entry(*ctx));
    }
    cli_cleanupGroupContext(ctx);
    return err;
}

enum class ListingKind { Params, Groups };

struct ListedName {
    std::string name;
    std::string short_name;
};

struct GroupListing {
    std::vector<ListedName> entries;
    bool partial = false; // the legacy half is left out: the daemon did not answer
};

// The parameters (ListingKind::Params) or child groups of group. With the legacy daemon
// reachable (the caller has asked, e.g. with probe_socket) this is the front's listing with
// options. Without it, it is the mapped half alone, sorted as the front sorts (partial set),
// when the mapping tree holds mapped entries of the group and options->legacyOnly is clear;
// otherwise kNoBackend. Returns 0, a library code, or kNoBackend.
int list_group(const std::string& group, ListingKind kind, Options* options, bool legacy_reachable,
               GroupListing& out);

} // namespace vt::tools
