/*
 * Filters messages by syslog priority and sends those that pass to the system log or to standard
 * error. log_setup stores the identity, target and level that later calls read without a lock, so
 * it belongs before the first message and before other threads log. GLib's default handler ends in
 * the same logmsg, so library messages meet the same level check.
 */
#include "daemon_log.h"

#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vt::daemon {

namespace {

const char* g_ident = "daemon";
LogTarget g_target = LogTarget::Stderr;
int g_level = LOG_INFO;

const char* level_word(int priority)
{
    switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR:
        return "error";
    case LOG_WARNING:
        return "warning";
    case LOG_NOTICE:
        return "notice";
    case LOG_INFO:
        return "info";
    default:
        return "debug";
    }
}

void glib_handler(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message, gpointer)
{
    int pri = LOG_INFO;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        pri = LOG_ERR;
    else if (level & G_LOG_LEVEL_WARNING)
        pri = LOG_WARNING;
    else if (level & G_LOG_LEVEL_DEBUG)
        pri = LOG_DEBUG;
    // Passed as an argument, so that a percent sign in the message is not read as a conversion.
    logmsg(pri, "%s", message ? message : "");
}

} // namespace

void log_setup(const char* ident, LogTarget target, int level)
{
    g_ident = ident;
    g_target = target;
    g_level = level;
    if (target == LogTarget::Syslog)
        openlog(g_ident, LOG_PID, LOG_DAEMON);
    g_log_set_default_handler(glib_handler, nullptr);
}

bool log_enabled(int priority)
{
    // Syslog numbers grow as severity falls: at level LOG_INFO (6), LOG_WARNING (4) passes and
    // LOG_DEBUG (7) is dropped.
    return priority <= g_level;
}

void logmsg(int priority, const char* format, ...)
{
    if (!log_enabled(priority))
        return;
    va_list ap;
    va_start(ap, format);
    if (g_target == LogTarget::Syslog) {
        vsyslog(priority, format, ap);
    } else {
        // Text beyond 4095 bytes is cut on this path.
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, format, ap);
        std::fprintf(stderr, "%s: %s: %s\n", g_ident, level_word(priority), buf);
        std::fflush(stderr);
    }
    va_end(ap);
}

int log_level_from_name(const char* name)
{
    static const struct {
        const char* name;
        int level;
    } names[] = {{"error", LOG_ERR},
                 {"warning", LOG_WARNING},
                 {"notice", LOG_NOTICE},
                 {"info", LOG_INFO},
                 {"debug", LOG_DEBUG}};
    for (const auto& n : names)
        if (std::strcmp(n.name, name) == 0)
            return n.level;
    return -1;
}

} // namespace vt::daemon
