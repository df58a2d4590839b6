// Listing a group when a back end may be away (listing.h).
#include "listing.h"

#include <vantrel/mapping.h>
#include <vantrel/mappinglayer.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_set>

namespace vt::tools {

namespace {

// A null pointer becomes an empty string, since building a std::string from null is undefined.
std::string text_of(const char* s)
{
    return s ? s : "";
}

} // namespace

int probe_socket(const char* path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // The zeroed struct and the copy that stops one byte short keep sun_path NUL-terminated.
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    int rc;
    do
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    // Taken before close, which may overwrite errno.
    const int saved = rc == 0 ? 0 : errno;
    close(fd);
    return saved;
}

std::string last_component(const std::string& name)
{
    // A name without a dot is returned whole; one that ends in a dot gives an empty string.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

std::vector<std::string> take_sorted_names(GList* list)
{
    // Sorting relinks the nodes and may change the head, so the loop and the free below need the
    // returned pointer.
    list = g_list_sort(list, [](gconstpointer a, gconstpointer b) {
        return param_compare_func(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    // Names that differ only in letter case compare equal, so byte-equal repeats need not be
    // neighbours after the sort: every name kept so far counts, as in the front's own listings.
    std::vector<std::string> names;
    // The views point into the list's own strings, not into names, whose strings may move as the
    // vector grows; the list must therefore outlive the last insert. With "a", "A", "a" in that
    // order, the second "a" is dropped and "A" stays.
    std::unordered_set<std::string_view> kept;
    for (GList* l = list; l; l = l->next)
        if (kept.insert(static_cast<const char*>(l->data)).second)
            names.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(list, g_free);
    return names;
}

int list_group(const std::string& group, ListingKind kind, Options* options, bool legacy_reachable,
               GroupListing& out)
{
    // Entries and the partial flag of an earlier call never survive, even when this one fails.
    out = GroupListing{};
    if (legacy_reachable) {
        if (kind == ListingKind::Params)
            return read_listing(
                cli_getParamsInGroup, cli_getParamInGroup, group, options,
                [](const GroupContext& ctx) {
                    return ListedName{text_of(ctx.paramName), text_of(ctx.paramShortName)};
                },
                out.entries);
        return read_listing(
            cli_getChildGroupsInGroup, cli_getChildGroupInGroup, group, options,
            [](const GroupContext& ctx) {
                return ListedName{text_of(ctx.childName), text_of(ctx.childShortName)};
            },
            out.entries);
    }
    // With legacyOnly set, both keep these values and the call ends in kNoBackend.
    int found = 0;
    GList* list = nullptr;
    if (!options->legacyOnly)
        list = kind == ListingKind::Groups
                   ? mappinglayer_get_mapped_list_for_groups_in_group(group.c_str(), &found)
                   : mappinglayer_get_mapped_list_for_params_in_group(group.c_str(), &found);
    // A list may come back with found still 0, so it is freed here too; a null list is an empty
    // GList and frees as nothing.
    if (!found || !list) {
        g_list_free_full(list, g_free);
        return kNoBackend;
    }
    for (auto& name : take_sorted_names(list)) {
        // Worked out before the push, which moves name away.
        std::string short_name = last_component(name);
        out.entries.push_back({std::move(name), std::move(short_name)});
    }
    out.partial = true;
    return VANTREL_OK;
}

} // namespace vt::tools
