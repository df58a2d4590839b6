// Loading the compiled forms of the mapping directories (compiled_form.h) into a tree; see
// compiled.cpp.
#pragma once

#include "mapping/compiled_form.h"

#include <vantrel/mapping.h>

namespace vt::mapping {

// Builds the records of a checked form tree below root (the fresh, empty root of a new
// MappingData), as reading the files would have made them, and logs the warnings that reading
// logged, in their order.
void build_from_form(Node* root, const form::TreeView& tree);

// What the compiled forms covered of a load.
enum class Covered {
    nothing,    // parse both directories as before
    system_dir, // the system directory came from its form; parse the writable one
    both,       // both directories (the writable form holds both)
};

// Fills root from the forms of the two directories where they are usable for this process:
// the writable directory's form (only when read_writable: the process may read that directory),
// else the system directory's. A form is used only when it and its directory can have been
// written by root alone, it is well formed, every signature it holds matches its directory
// now, and the files this process can open are exactly the set one of its trees was read from.
// Whatever is not covered is left to the caller to parse; nothing is logged for a form that is
// not used.
Covered load_compiled(Node* root, const char* system_dir, const char* writable_dir,
                      bool read_writable);

// How many trees were built from a form in this process (for tests).
unsigned form_builds();

} // namespace vt::mapping
