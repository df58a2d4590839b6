// The DbusInfo cache: one DbusInfo record per (bus name, object path, interface) triple, so every
// property and method of one service points at the same record.
//
// The members are interned first; equal texts then have equal addresses, so a triple is found by
// the three addresses alone: two different triples can never meet under one key, whatever
// characters their members contain, and an absent member (NULL) is never equal to any text. The
// table's keys are its records; it owns them.
#include "mapping/internal.h"

#include <cstring>

namespace {

GHashTable* table = nullptr;
// The record handed out last: the properties and methods of one file mostly name one service,
// so comparing with it first spares interning and hashing the three texts again.
DbusInfo* last = nullptr;

bool same(const char* interned, const char* text)
{
    if (!interned || !text)
        return interned == text;
    return strcmp(interned, text) == 0;
}

guint triple_hash(gconstpointer p)
{
    auto* d = static_cast<const DbusInfo*>(p);
    guintptr h = reinterpret_cast<guintptr>(d->name);
    h = h * 1000003u ^ reinterpret_cast<guintptr>(d->object);
    h = h * 1000003u ^ reinterpret_cast<guintptr>(d->interface);
    return guint(h ^ (h >> 29));
}

gboolean triple_equal(gconstpointer a, gconstpointer b)
{
    auto* x = static_cast<const DbusInfo*>(a);
    auto* y = static_cast<const DbusInfo*>(b);
    return x->name == y->name && x->object == y->object && x->interface == y->interface;
}

} // namespace

extern "C" {

void dbus_info_init(void)
{
    table = g_hash_table_new_full(triple_hash, triple_equal, g_free, nullptr);
    last = nullptr;
}

void dbus_info_destroy(void)
{
    if (table)
        g_hash_table_destroy(table);
    table = nullptr;
    last = nullptr;
}

DbusInfo* dbus_info_new(const char* name, const char* object, const char* interface)
{
    if (!table)
        dbus_info_init();
    if (last && same(last->name, name) && same(last->object, object) &&
        same(last->interface, interface))
        return last;
    DbusInfo probe{strcache_dup(name), strcache_dup(object), strcache_dup(interface)};
    if (auto* found = static_cast<DbusInfo*>(g_hash_table_lookup(table, &probe)))
        return last = found;
    auto* info = g_new(DbusInfo, 1);
    *info = probe;
    g_hash_table_add(table, info);
    return last = info;
}

const char* dbus_info_get_name(DbusInfo* info)
{
    return info ? info->name : nullptr;
}
const char* dbus_info_get_object(DbusInfo* info)
{
    return info ? info->object : nullptr;
}
const char* dbus_info_get_interface(DbusInfo* info)
{
    return info ? info->interface : nullptr;
}

} // extern "C"

unsigned vt::mapping::dbus_info_count()
{
    return table ? g_hash_table_size(table) : 0;
}
