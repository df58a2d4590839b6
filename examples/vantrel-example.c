/* A small program using libvantrel from C.
 *
 * Build it against an installed libvantrel with:
 *     cc vantrel-example.c $(pkg-config --cflags --libs vantrel) -o vantrel-example
 */
#include <vantrel/vantrel.h>

#include <syslog.h>

int main(void)
{
    /* The library logs through the program's own system-log identity. */
    openlog("vantrel-example", LOG_PID, LOG_USER);
    loginfo("example", "vantrel-example started");
    dbg("example", "libvantrel is linked");
    closelog();
    return 0;
}
