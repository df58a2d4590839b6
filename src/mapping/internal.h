// Pieces of the mapping module shared by its files and reached by its tests; not exported.
#pragma once

#include <vantrel/mapping.h>

namespace vt::mapping {

// A new option record with both texts interned.
Option* option_new(const char* name, const char* value);
void option_free(Option* option);
// Frees the records of an option list (their texts stay in the string cache) and the list.
void option_list_free(GSList* options);

// Number of distinct records in the DbusInfo cache and the bool type list (for tests).
unsigned dbus_info_count();
unsigned bool_type_count();
// True while the string cache exists.
bool strcache_exists();

} // namespace vt::mapping
