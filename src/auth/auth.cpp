// Access control: who may read, write, create and delete, decided from an access-control text
// and the caller's Unix groups.
//
// The user table maps every user id of the password database to its login name and its group
// names (primary group first, then the supplementary groups in group-database order, each once).
// It is built lazily, destroyed by auth_cleanup and rebuilt by the next use; auth_lock guards it.
// The lock is recursive because building runs the table's destroy path while already holding it.

#include <vantrel/auth.h>

#include "support/support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

GRecMutex auth_lock;

namespace {

struct UserEntry {
    char* user_name;
    GList* groups; // owned strings
};

GHashTable* user_table = nullptr;

constexpr int kMaxGroupName = 32;

// Mask bit of each mode: read, write, create, delete. Create is 0x8 and delete 0x4.
constexpr unsigned kModeBits[] = {0x1, 0x2, 0x8, 0x4};

void user_entry_free(gpointer p)
{
    auto* e = static_cast<UserEntry*>(p);
    if (!e)
        return;
    g_free(e->user_name);
    g_list_free_full(e->groups, g_free);
    g_free(e);
}

class AuthLock {
  public:
    AuthLock() { g_rec_mutex_lock(&auth_lock); }
    ~AuthLock() { g_rec_mutex_unlock(&auth_lock); }
    AuthLock(const AuthLock&) = delete;
    AuthLock& operator=(const AuthLock&) = delete;
};

bool list_has(GList* list, const char* s)
{
    for (GList* l = list; l; l = l->next)
        if (std::strcmp(static_cast<const char*>(l->data), s) == 0)
            return true;
    return false;
}

UserEntry* find_by_login(GHashTable* table, const char* name)
{
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        auto* e = static_cast<UserEntry*>(value);
        if (std::strcmp(e->user_name, name) == 0)
            return e;
    }
    return nullptr;
}

void build_table_locked()
{
    if (user_table)
        return;
    GHashTable* table = g_hash_table_new_full(g_int_hash, g_int_equal, g_free, user_entry_free);

    setpwent();
    while (struct passwd* pw = getpwent()) {
        auto* e = g_new0(UserEntry, 1);
        e->user_name = g_strdup(pw->pw_name);
        errno = 0;
        if (struct group* gr = getgrgid(pw->pw_gid)) {
            e->groups = g_list_append(e->groups, g_strdup(gr->gr_name));
        } else {
            vt::warn("failed for uid '%d' to find group entry for gid '%d': '%s'",
                     static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid), g_strerror(errno));
        }
        int* key = g_new(int, 1);
        *key = static_cast<int>(pw->pw_uid);
        g_hash_table_replace(table, key, e);
    }
    endpwent();

    setgrent();
    while (struct group* gr = getgrent()) {
        for (char** member = gr->gr_mem; member && *member; ++member) {
            UserEntry* e = find_by_login(table, *member);
            if (e && !list_has(e->groups, gr->gr_name))
                e->groups = g_list_append(e->groups, g_strdup(gr->gr_name));
        }
    }
    endgrent();

    user_table = table;
}

} // namespace

extern "C" {

void auth_init(void)
{
    AuthLock lock;
    build_table_locked();
}

void auth_cleanup(void)
{
    AuthLock lock;
    if (user_table) {
        g_hash_table_destroy(user_table);
        user_table = nullptr;
    }
}

GList* auth_get_grouplist_for_uid(unsigned int uid)
{
    AuthLock lock;
    build_table_locked();
    int key = static_cast<int>(uid);
    auto* e = static_cast<UserEntry*>(g_hash_table_lookup(user_table, &key));
    if (!e)
        return nullptr;
    GList* out = nullptr;
    for (GList* l = e->groups; l; l = l->next)
        out = g_list_prepend(out, g_strdup(static_cast<const char*>(l->data)));
    return g_list_reverse(out);
}

int auth_verify_access(unsigned int mode, const char* access_control, GList* groups)
{
    char entry_format[32];
    std::snprintf(entry_format, sizeof entry_format, "%%%d[^:]:%%x", kMaxGroupName);

    AuthLock lock;
    build_table_locked();
    if (!access_control)
        return 0;

    const unsigned bit = mode < G_N_ELEMENTS(kModeBits) ? kModeBits[mode] : 0;
    gchar** pieces = g_strsplit(access_control, ";", -1);
    int allowed = 0;
    for (gchar** p = pieces; *p; ++p) {
        char group[kMaxGroupName + 1];
        std::memset(group, 0, sizeof group);
        unsigned mask = 0;
        const char* piece = g_strchug(*p);
        if (*piece == '\0')
            continue;
        bool ok;
        if (*piece == ':')
            ok = std::sscanf(piece, ":%x", &mask) == 1;
        else
            ok = std::sscanf(piece, entry_format, group, &mask) == 2;
        if (!ok) {
            vt::warn("Bad format for accesscontrol: '%s (%s)'", access_control, piece);
            break;
        }
        if (!(mask & bit))
            continue;
        if (group[0] == '\0' || list_has(groups, group)) {
            allowed = 1;
            break;
        }
    }
    g_strfreev(pieces);
    return allowed;
}

} // extern "C"
