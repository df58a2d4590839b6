// Log functions of the legacy client and the data representation.
//
// Four of them go to the system log through the host's own connection: the format and its
// arguments reach vsyslog unchanged (so "%m" works), the module name is dropped, and no facility
// is added, which leaves identity and facility to whatever the host chose with openlog. dbg is
// the one stderr writer, kept for client programs; nothing in the library calls it.

#include <vantrel/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace {

constexpr const char* kFatalTrailer = "Last error fatal. Exit.";

} // namespace

extern "C" {

void loginfo(const char* /*module*/, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_INFO, format, ap);
    va_end(ap);
}

void logwarn(const char* /*module*/, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_WARNING, format, ap);
    va_end(ap);
}

void logerr(const char* /*module*/, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_ERR, format, ap);
    va_end(ap);
}

void fatald(const char* /*module*/, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_ERR, format, ap);
    va_end(ap);
    syslog(LOG_ERR, "%s", kFatalTrailer);
    std::exit(1);
}

void dbg(const char* module, const char* format, ...)
{
    // Three writes, as documented: pieces of lines from different threads may interleave.
    std::fprintf(stderr, "%s: ", module);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

} // extern "C"
