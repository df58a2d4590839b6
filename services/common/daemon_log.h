// A daemon's own log: the system log (the daemon's identity, facility daemon) or standard error,
// with a level below which messages are dropped. GLib messages (the library's among them) are
// routed here too.
#pragma once

#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace vt::daemon {

enum class LogTarget { Syslog, Stderr };

// ident names the daemon in every entry and stderr line; it must outlive the process's logging.
void log_setup(const char* ident, LogTarget target, int level); // level: LOG_ERR .. LOG_DEBUG
bool log_enabled(int priority);
void logmsg(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A log entry with fields of its own (NAME=value, names in upper case as the journal has
// them): to the journal with its fields when the daemon logs to the system log and a journal
// listens (/run/systemd/journal/socket, as the daemon found it at log_setup); otherwise message
// alone, as logmsg writes it.
using LogFields = std::vector<std::pair<std::string, std::string>>;
void log_with_fields(int priority, const std::string& message, const LogFields& fields);
// Whether log_with_fields goes to the journal.
bool log_to_journal();

// "error", "warning", "notice", "info", "debug" -> priority; -1 when unknown.
int log_level_from_name(const char* name);

} // namespace vt::daemon

// A daemon's own log calls in its namespace ns, under the identity ident: ns::log_setup(target,
// level), ns::logmsg, ns::log_enabled, ns::log_level_from_name and ns::LogTarget. Each daemon's
// log header names its own.
#define VT_DAEMON_LOG(ns, ident)                                                                   \
    namespace ns {                                                                                 \
    using vt::daemon::log_enabled;                                                                 \
    using vt::daemon::log_to_journal;                                                              \
    using vt::daemon::log_with_fields;                                                             \
    using vt::daemon::LogFields;                                                                   \
    using vt::daemon::log_level_from_name;                                                         \
    using vt::daemon::logmsg;                                                                      \
    using vt::daemon::LogTarget;                                                                   \
    inline void log_setup(LogTarget target, int level)                                             \
    {                                                                                              \
        vt::daemon::log_setup(ident, target, level);                                               \
    }                                                                                              \
    }
