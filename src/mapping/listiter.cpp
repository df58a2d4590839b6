// The name iterator of the mapped listings and the one order of parameter names.
//
// param_compare_func orders names (and "name=value" entries) so that, below a common prefix, the
// parameters of a group come before those of its subgroups; otherwise the ASCII-case-folded text
// decides. listiter_new sorts its names in that order and keeps each distinct name (byte for
// byte) once, at its first place.
#include "mapping/internal.h"

#include <cstring>

namespace {

// Number of "." in s from position from up to the first "=" of s (or its end).
unsigned dots_before_value(const char* s, size_t from)
{
    const char* eq = strchr(s, '=');
    size_t end = eq ? static_cast<size_t>(eq - s) : strlen(s);
    unsigned dots = 0;
    for (size_t i = from; i < end; ++i)
        dots += s[i] == '.';
    return dots;
}

} // namespace

extern "C" {

int param_compare_func(const char* a, const char* b)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    size_t i = 0;
    while (a[i] && a[i] == b[i])
        ++i;
    if (a[i] == b[i])
        return 0;
    bool a_deeper = dots_before_value(a, i) > 0;
    bool b_deeper = dots_before_value(b, i) > 0;
    if (a_deeper != b_deeper)
        return a_deeper ? 1 : -1;
    return g_ascii_strcasecmp(a, b);
}

ListIter* listiter_new(GList* names)
{
    names = g_list_sort(names, [](gconstpointer a, gconstpointer b) {
        return param_compare_func(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    // Names that differ only in letter case compare equal without being equal, so byte-equal
    // repeats need not be neighbours after the sort: remember every name kept so far.
    GHashTable* seen = g_hash_table_new(g_str_hash, g_str_equal);
    for (GList* l = names; l;) {
        GList* next = l->next;
        auto* name = static_cast<char*>(l->data);
        if (name && g_hash_table_contains(seen, name)) {
            g_free(name);
            names = g_list_delete_link(names, l);
        } else if (name) {
            g_hash_table_add(seen, name);
        }
        l = next;
    }
    g_hash_table_destroy(seen);

    auto* it = g_new(ListIter, 1);
    it->list = names;
    it->current = names;
    it->error = 0;
    return it;
}

const char* listiter_current(ListIter* iter)
{
    if (!iter || !iter->current)
        return nullptr;
    return static_cast<const char*>(iter->current->data);
}

void listiter_iterate(ListIter* iter)
{
    if (iter && iter->current)
        iter->current = iter->current->next;
}

void listiter_set_error(ListIter* iter, int error)
{
    if (iter)
        iter->error = error;
}

int listiter_get_error(ListIter* iter)
{
    return iter ? iter->error : -1;
}

void listiter_free(ListIter* iter)
{
    if (!iter)
        return;
    g_list_free_full(iter->list, g_free);
    g_free(iter);
}

} // extern "C"
