// Loading the compiled forms of the mapping directories (compiled_form.h) into a tree; see
// compiled.cpp.
#pragma once

#include "mapping/compiled_form.h"

#include <vantrel/mapping.h>

#include <cstddef>

namespace vt::mapping {

// Builds the records of a checked form tree below root (the fresh, empty root of a new
// MappingData), as reading the files would have made them, and logs the warnings that reading
// logged, in their order.
void build_from_form(Node* root, const form::TreeView& tree);

// How the records of a tree from a form are made.
enum class Build {
    all_at_once, // every record before load_compiled returns
    // the groups with their methods, options and children at once, and the parameters of each
    // group when build_group first reaches it (until then its mappings list is empty); the form
    // stays mapped until the tree is freed (mappingdata_free) or every group is made
    per_group,
};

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
// The reader, reading the writable directory into a tree built per group, makes each group it
// adds a parameter to first (build_group), while a ReaderMakesGroups lives in its thread.
Covered load_compiled(Node* root, const char* system_dir, const char* writable_dir,
                      bool read_writable, Build how = Build::all_at_once);

// The groups of the one tree built per_group. The caller holds what guards the tree (the
// registry lock); a group once made stays as it is until the tree is freed, so records handed
// out earlier stay valid.
// Makes the parameters of node when they are still to be made; true when it made them.
bool build_group(Node* node);
// Makes every group still to be made, calling built(node) after each (when given).
void build_all_groups(void (*built)(Node*));
// How many groups are still to be made (0 also when no tree is built per group).
size_t pending_groups();
// Drops what is still to be made (the tree is being freed); mappingdata_free calls it.
void forget_pending_groups();

// While one lives in a thread (the registry's load, under its lock, parsing the writable
// directory into the tree built per group), the reader of that thread makes each group before
// it adds a parameter to it. Any other parse, of another tree and perhaps in another thread,
// leaves the groups alone.
class ReaderMakesGroups {
  public:
    ReaderMakesGroups();
    ~ReaderMakesGroups();
    ReaderMakesGroups(const ReaderMakesGroups&) = delete;
    ReaderMakesGroups& operator=(const ReaderMakesGroups&) = delete;
};
bool reader_makes_groups();

// How many trees were built from a form in this process (for tests).
unsigned form_builds();

} // namespace vt::mapping
