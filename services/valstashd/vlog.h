// The service's own log: the system log (identity "valstashd", facility daemon) or standard
// error, with a level below which messages are dropped. GLib's own messages are routed here.
#pragma once

#include <syslog.h>

namespace vsd {

enum class LogTarget { Syslog, Stderr };

void log_setup(LogTarget target, int level); // level: LOG_ERR .. LOG_DEBUG
bool log_enabled(int priority);
void logmsg(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "error", "warning", "notice", "info", "debug" -> priority; -1 when unknown.
int log_level_from_name(const char* name);

} // namespace vsd
