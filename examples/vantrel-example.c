/* A small program using libvantrel from C: it reads and writes one parameter of the legacy
 * parameter daemon (root.Network.HostName) and one that the mapping files move to a D-Bus
 * configuration service (root.Audio.DeviceName, served by the example service), both through
 * the front calls (cli_*), which send each name to the back end that owns it.
 *
 * Build it against an installed libvantrel with:
 *     cc vantrel-example.c $(pkg-config --cflags --libs vantrel) -o vantrel-example
 * and run it on a device, or on the simulated one:
 *     vantrel-sandbox -- ./vantrel-example
 *
 * root.Audio.DeviceName exists where the example service's mapping (vantrel-example.xml) is
 * installed, as in vantrel-sandbox; elsewhere it is skipped. Exit status: 0 when every read and
 * write succeeded, 1 otherwise. */
#include <vantrel/vantrel.h>

#include <stdio.h>
#include <string.h>
#include <syslog.h>

/* Reads NAME, writes VALUE to it and reads it back; 0 on success. A name this device does not
 * have (-2: neither the daemon nor a mapping file knows it) is reported and skipped. */
static int read_write_read(const char* name, const char* value, Options* options)
{
    int err = 0;
    char* before = cli_getCustomParam(name, options, &err);
    if (err == -2) {
        printf("%s: no such parameter on this device, skipped\n", name);
        return 0;
    }
    if (err != 0 || !before) {
        fprintf(stderr, "vantrel-example: cannot read %s (error %d)\n", name, err);
        return 1;
    }
    printf("%s was \"%s\"\n", name, before);
    g_free(before);

    cli_setCustomParam(name, value, options, &err);
    if (err != 0) {
        fprintf(stderr, "vantrel-example: cannot set %s (error %d)\n", name, err);
        return 1;
    }
    char* after = cli_getCustomParam(name, options, &err);
    if (err != 0 || !after) {
        fprintf(stderr, "vantrel-example: cannot read %s back (error %d)\n", name, err);
        return 1;
    }
    printf("%s is now \"%s\"\n", name, after);
    int same = strcmp(after, value) == 0;
    g_free(after);
    if (!same) {
        fprintf(stderr, "vantrel-example: %s does not read back as written\n", name);
        return 1;
    }
    return 0;
}

int main(void)
{
    /* The library logs through the program's own system-log identity. */
    openlog("vantrel-example", LOG_PID, LOG_USER);
    loginfo("example", "vantrel-example started");

    /* Load the mapping tree now (no directory monitors, kept loaded), so every name is routed
     * by lookup from the first call on; then the access-control table for mapped names. */
    if (!cli_init_legacymapping(0, 1, 0))
        fprintf(stderr, "vantrel-example: no mappings loaded: every name goes to the daemon\n");
    mappinglayer_init();

    Options options;
    cli_resetOptions(&options); /* the caller's own user and group, no sync after writes */
    int failed = read_write_read("root.Network.HostName", "example-host", &options);
    failed |= read_write_read("root.Audio.DeviceName", "Example speaker", &options);

    mappinglayer_cleanup();
    closelog();
    return failed ? 1 : 0;
}
