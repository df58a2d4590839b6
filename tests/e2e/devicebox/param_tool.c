/* A program of the kind an application developer runs in vantrel-sandbox: it reads and writes
 * parameters through the library's front (cli_*), so legacy and mapped names go wherever the
 * mapping files say.
 *
 *   devicebox_param get NAME...        one line NAME=VALUE each
 *   devicebox_param set NAME VALUE
 *   devicebox_param sync
 *
 * A failure prints NAME: error CODE on standard error; the exit status is 1 when anything
 * failed. */
#include <vantrel/vantrel.h>

#include <glib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: devicebox_param get NAME... | set NAME VALUE | sync\n");
        return 2;
    }
    if (!cli_init_legacymapping(0, 1, 0)) {
        fprintf(stderr, "devicebox_param: the mappings did not load\n");
        return 1;
    }
    Options options;
    cli_resetOptions(&options);
    int status = 0;
    if (strcmp(argv[1], "get") == 0) {
        for (int i = 2; i < argc; ++i) {
            int err = 0;
            char* value = cli_getCustomParam(argv[i], &options, &err);
            if (err == 0 && value)
                printf("%s=%s\n", argv[i], value);
            else {
                fprintf(stderr, "%s: error %d\n", argv[i], err);
                status = 1;
            }
            g_free(value);
        }
    } else if (strcmp(argv[1], "set") == 0 && argc == 4) {
        int err = 0;
        cli_setCustomParam(argv[2], argv[3], &options, &err);
        if (err != 0) {
            fprintf(stderr, "%s: error %d\n", argv[2], err);
            status = 1;
        }
    } else if (strcmp(argv[1], "sync") == 0 && argc == 2) {
        int err = 0;
        cli_sync(&options, &err);
        if (err != 0) {
            fprintf(stderr, "sync: error %d\n", err);
            status = 1;
        }
    } else {
        fprintf(stderr, "devicebox_param: unknown command %s\n", argv[1]);
        status = 2;
    }
    mappinglayer_cleanup();
    return status;
}
