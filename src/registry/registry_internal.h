// What the registry's tests reach beyond the exported calls; not exported.
#pragma once

#include <gio/gio.h>

namespace vt::registry {

// Id of the pending unload timer in GLib's default main context, 0 when none.
unsigned unload_timer_id();
// The monitors of the writable mapping directory and of /etc/passwd, or nullptr.
GFileMonitor* directory_monitor();
GFileMonitor* passwd_monitor();
// Makes the unload timer release the tree ms milliseconds after the last use instead of 30
// seconds (0: the 30 seconds again), from the next use on.
void set_unload_delay_ms(unsigned ms);
// Back to the state of a fresh process: tree released, timer removed, both monitors dropped,
// the three flags at their initial values, the 30-second delay. The shared cancellable is kept.
void reset_process_state();

} // namespace vt::registry
