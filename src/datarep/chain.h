// The chains of the data tree's containers, for the sources of this module that build them: the
// tree operations (legacydatarep.cpp) and the decoder (encoding.cpp).
#pragma once

#include <vantrel/datarep.h>

namespace vt::datarep {

// Links a new entry holding key (malloc'd, NUL-terminated; the entry owns it from here) and
// value after last, or as the first entry of the hash when last is NULL, and returns it. Ends the
// process through fatald when the entry cannot be allocated.
HashEntry* append_hash_entry(Data* hash, HashEntry* last, char* key, Data* value);

} // namespace vt::datarep
