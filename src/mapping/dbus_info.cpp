// The DbusInfo cache: one DbusInfo record per (bus name, object path, interface) triple, so every
// property and method of one service points at the same record. The table owns its text keys and
// its records.
//
// The key spells each member with its length in front ("+<len>:<text>", "-" when absent), so two
// different triples can never meet under one key, whatever characters their members contain.
#include "mapping/internal.h"

#include <cstring>

namespace {

GHashTable* table = nullptr;

void append_member(GString* key, const char* member)
{
    if (!member) {
        g_string_append_c(key, '-');
        return;
    }
    g_string_append_printf(key, "+%zu:", strlen(member));
    g_string_append(key, member);
}

} // namespace

extern "C" {

void dbus_info_init(void) { table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free); }

void dbus_info_destroy(void)
{
    if (table)
        g_hash_table_destroy(table);
    table = nullptr;
}

DbusInfo* dbus_info_new(const char* name, const char* object, const char* interface)
{
    if (!table)
        dbus_info_init();
    GString* key = g_string_sized_new(64);
    append_member(key, name);
    append_member(key, object);
    append_member(key, interface);
    if (auto* found = static_cast<DbusInfo*>(g_hash_table_lookup(table, key->str))) {
        g_string_free(key, TRUE);
        return found;
    }
    auto* info = g_new(DbusInfo, 1);
    info->name = strcache_dup(name);
    info->object = strcache_dup(object);
    info->interface = strcache_dup(interface);
    g_hash_table_insert(table, g_string_free(key, FALSE), info);
    return info;
}

const char* dbus_info_get_name(DbusInfo* info) { return info ? info->name : nullptr; }
const char* dbus_info_get_object(DbusInfo* info) { return info ? info->object : nullptr; }
const char* dbus_info_get_interface(DbusInfo* info) { return info ? info->interface : nullptr; }

} // extern "C"

unsigned vt::mapping::dbus_info_count() { return table ? g_hash_table_size(table) : 0; }
