// Byte encoding of data trees, the library-internal side.
//
// legacy_drep_decodeBounded decodes one element from a buffer of which only `received` bytes are
// valid: the element's own totalLength must fit in them, and every inner length (a name, a key,
// a value text, a child element) must stay inside the element that encloses it. Anything else is
// a malformed element and gives NULL, with every partly built node released; nothing past
// `received` is ever read. On success *consumed (when not NULL) receives the bytes the element
// used, exactly as legacy_drep_buildDataFromBytes reports them.
#pragma once

#include <vantrel/datarep.h>

#include <cstddef>

extern "C" Data* legacy_drep_decodeBounded(const unsigned char* bytes, size_t received,
                                           size_t* consumed);
