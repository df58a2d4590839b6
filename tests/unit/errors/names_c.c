/* The named codes and modes of <vantrel/common.h> used from C11: as the integer constant
 * expressions C needs in case labels and static assertions, and vantrel_strerror linked from
 * libvantrel. Exit status 0 when every code has its own text. */
#include <vantrel/common.h>
#include <vantrel/front.h>

#include <stdio.h>
#include <string.h>

_Static_assert(VANTREL_OK == 0 && VANTREL_ERR_FAILED == -1 && VANTREL_ERR_NOT_FOUND == -2 &&
                   VANTREL_ERR_BUFFER_TOO_SMALL == -3 && VANTREL_ERR_NO_SUCH_GROUP == -4 &&
                   VANTREL_ERR_ACCESS == -5 && VANTREL_ERR_VALUE == -6 &&
                   VANTREL_ERR_SET_REFUSED == -7 && VANTREL_ERR_CANNOT_CREATE == -8 &&
                   VANTREL_ERR_CHANGESET_FAULTS == -9 && VANTREL_ERR_CHANGESET_CONFLICT == -10 &&
                   VANTREL_ERR_CHANGESET_PENDING == -11 && VANTREL_ERR_CHANGESET_MAPPED == -12 &&
                   VANTREL_ERR_CHANGESET_UNDO == -13 && VANTREL_ERR_CHANGESET_FALLBACK == -14,
               "error code values are fixed");
_Static_assert(VANTREL_ACCESS_READ == 0 && VANTREL_ACCESS_WRITE == 1 &&
                   VANTREL_ACCESS_CREATE == 2 && VANTREL_ACCESS_DELETE == 3,
               "access mode values are fixed");

/* What a C caller writes after a call: a switch over the codes it stored. */
static const char* kind(int err)
{
    switch (err) {
    case VANTREL_OK:
        return "ok";
    case VANTREL_ERR_ACCESS:
        return "refused";
    case VANTREL_ERR_VALUE:
    case VANTREL_ERR_SET_REFUSED:
        return "not written";
    case VANTREL_ERR_NOT_FOUND:
    case VANTREL_ERR_NO_SUCH_GROUP:
        return "missing";
    case VANTREL_ERR_FAILED:
    case VANTREL_ERR_BUFFER_TOO_SMALL:
    case VANTREL_ERR_CANNOT_CREATE:
        return "failed";
    case VANTREL_ERR_CHANGESET_FAULTS:
    case VANTREL_ERR_CHANGESET_CONFLICT:
    case VANTREL_ERR_CHANGESET_PENDING:
    case VANTREL_ERR_CHANGESET_MAPPED:
    case VANTREL_ERR_CHANGESET_UNDO:
    case VANTREL_ERR_CHANGESET_FALLBACK:
        return "change set not applied";
    default:
        return NULL;
    }
}

int main(void)
{
    VantrelError code = VANTREL_OK;
    VantrelAccessMode mode = VANTREL_ACCESS_DELETE;
    int failures = 0;
    for (int c = VANTREL_OK; c >= VANTREL_ERR_CHANGESET_FALLBACK; --c) {
        const char* text = vantrel_strerror(c);
        if (!text || !kind(c) || strcmp(text, vantrel_strerror(-15)) == 0) {
            printf("code %d: no text of its own\n", c);
            ++failures;
        }
    }
    if (kind(-15) || strcmp(vantrel_strerror(-15), "unknown error") != 0) {
        printf("-15 is no code, yet has no \"unknown error\"\n");
        ++failures;
    }
    printf("%s (%s), mode %d\n", vantrel_strerror(code), kind(code), (int)mode);
    return failures == 0 ? 0 : 1;
}
