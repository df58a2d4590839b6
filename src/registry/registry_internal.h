// What the registry's tests reach beyond the exported calls; not exported.
#pragma once

#include <gio/gio.h>

namespace vt::registry {

// Id of the pending unload timer in GLib's default main context, 0 when none.
unsigned unload_timer_id();
// The monitors of the writable mapping directory and of /etc/passwd, or nullptr.
GFileMonitor* directory_monitor();
GFileMonitor* passwd_monitor();
// Back to the state of a fresh process: tree released, timer removed, both monitors dropped,
// the three flags at their initial values. The shared cancellable is kept.
void reset_process_state();

} // namespace vt::registry
