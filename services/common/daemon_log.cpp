/*
 * Holds the process-wide log settings and writes each message to syslog, standard error or the
 * journal. log_setup fills plain globals that the other functions read without a lock, so it
 * belongs before any thread that logs. GLib's messages come back through logmsg and so pass the
 * same level check. Entries with fields go straight to the journal, or through logmsg when there
 * is none.
 */
#include "daemon_log.h"

#include <glib.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vt::daemon {

namespace {

// Until log_setup runs, messages of info and above go to standard error under this name.
const char* g_ident = "daemon";
LogTarget g_target = LogTarget::Stderr;
int g_level = LOG_INFO;
bool g_journal = false;

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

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
    // level is a bit mask that may also carry GLib's fatal or recursion flag, so bits are tested
    // rather than values compared. GLib's message and info levels keep LOG_INFO.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        pri = LOG_ERR;
    else if (level & G_LOG_LEVEL_WARNING)
        pri = LOG_WARNING;
    else if (level & G_LOG_LEVEL_DEBUG)
        pri = LOG_DEBUG;
    // Passed as an argument, so a percent sign in the message is not read as a conversion.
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
    // Probed once: with the Stderr target it stays false even where a journal listens.
    g_journal = target == LogTarget::Syslog && access(kJournalSocket, W_OK) == 0;
    g_log_set_default_handler(glib_handler, nullptr);
}

bool log_enabled(int priority)
{
    // A more severe priority is a smaller number: at LOG_INFO (6), LOG_WARNING (4) passes and
    // LOG_DEBUG (7) does not.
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
        // On standard error a longer message is cut to 4095 bytes.
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, format, ap);
        std::fprintf(stderr, "%s: %s: %s\n", g_ident, level_word(priority), buf);
        std::fflush(stderr);
    }
    va_end(ap);
}

bool log_to_journal()
{
    return g_journal;
}

void log_with_fields(int priority, const std::string& message, const LogFields& fields)
{
    if (!log_enabled(priority))
        return;
    if (!g_journal) {
        logmsg(priority, "%s", message.c_str());
        return;
    }
    std::vector<std::string> items;
    items.reserve(fields.size() + 5);
    items.push_back("MESSAGE=" + message);
    items.push_back("PRIORITY=" + std::to_string(priority));
    items.push_back(std::string("SYSLOG_IDENTIFIER=") + g_ident);
    // The constant holds the facility shifted left by three bits: 24 >> 3 gives 3.
    items.push_back("SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3));
    items.push_back("SYSLOG_PID=" + std::to_string(getpid()));
    for (const auto& [name, value] : fields)
        items.push_back(name + "=" + value);
    // The vectors point into the strings of items, which must stay unchanged until the send
    // returns.
    std::vector<struct iovec> iov(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        iov[i] = {items[i].data(), items[i].size()};
    // A journal that went away meanwhile: the system log has the message at least.
    if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) < 0)
        syslog(priority, "%s", message.c_str());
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
    // As a level, -1 would let no message through, so callers check for it before log_setup.
    return -1;
}

} // namespace vt::daemon
