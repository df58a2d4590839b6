/* libvantrel: log functions of the legacy client and the data representation.
 *
 * loginfo, logwarn and logerr write one system-log entry at LOG_INFO, LOG_WARNING and LOG_ERR
 * through the host process's own syslog connection: the module name is accepted and not written,
 * no facility is added, and the connection is never opened or closed here. fatald writes the
 * message and "Last error fatal. Exit." at LOG_ERR and ends the process with exit(1). dbg writes
 * "module: message\n" to standard error. The format may use "%m".
 *
 * Blocking and locks: no lock of the library's; each call waits as long as the host's system
 * logger takes the entry (dbg: as long as standard error takes it); the library sets no
 * time-out there. */
#ifndef VANTREL_LOG_H
#define VANTREL_LOG_H

#include <vantrel/common.h>

VANTREL_BEGIN_DECLS

VANTREL_API void loginfo(const char* module, const char* format, ...) VANTREL_PRINTF(2, 3);
VANTREL_API void logwarn(const char* module, const char* format, ...) VANTREL_PRINTF(2, 3);
VANTREL_API void logerr(const char* module, const char* format, ...) VANTREL_PRINTF(2, 3);
VANTREL_API void fatald(const char* module, const char* format, ...)
    VANTREL_PRINTF(2, 3) VANTREL_NORETURN;
VANTREL_API void dbg(const char* module, const char* format, ...) VANTREL_PRINTF(2, 3);

VANTREL_END_DECLS

#endif /* VANTREL_LOG_H */
