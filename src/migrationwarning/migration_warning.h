// The warning about migrated parameters used through the library: a module of its own that the
// mapping layer calls; not exported.
#pragma once

#include <vantrel/mapping.h>

// -1 undecided (the program is not classified yet), 0 off (the program is exempt), 1 on. The
// mapping layer runs warn_migrated_parameter only while this is not 0. Guarded by the registry
// lock, like the list of names already reported.
extern int migration_warning_state;

// After a successful mapped read or write: writes one system-log entry per full parameter name
// and process, unless the calling program is exempt. Runs with the registry lock held.
void warn_migrated_parameter(Mapping* mapping);

// The mapping layer's cleanup: when names have been reported, forgets them and returns the state
// to undecided; an exempt program stays exempt.
void migration_warning_reset();
