/* libvantrel: access control.
 *
 * An access-control text grants rights to Unix groups or to everybody: entries separated by ";",
 * each "group:mask" (a group name of 1 to 32 characters without ':') or ":mask" (everybody), the
 * mask in hexadecimal. Mask bits: 0x1 read, 0x2 write, 0x4 delete, 0x8 create. The modes handed
 * to auth_verify_access are those of VantrelAccessMode (<vantrel/common.h>): VANTREL_ACCESS_READ
 * 0, VANTREL_ACCESS_WRITE 1, VANTREL_ACCESS_CREATE 2, VANTREL_ACCESS_DELETE 3.
 *
 * A process-wide table from user id to login name and group names is built from the password
 * and group databases on first use (or by auth_init) and lives until auth_cleanup; auth_lock
 * guards it. Warnings go to GLib's log handler at warning level.
 *
 * Blocking and locks: no call talks to a daemon. auth_init, auth_cleanup and
 * auth_get_grouplist_for_uid hold auth_lock (waiting while another thread holds it); building
 * the table reads the password and group databases through the C library (getpwent, getgrent),
 * as long as the host's name service takes. auth_verify_access takes no lock and never blocks. */
#ifndef VANTREL_AUTH_H
#define VANTREL_AUTH_H

#include <vantrel/common.h>

#include <glib.h>

VANTREL_BEGIN_DECLS

/* Recursive lock of the user table; statically initialised. */
VANTREL_API extern GRecMutex auth_lock;

/* Builds the user table if it does not exist. */
VANTREL_API void auth_init(void);
/* Destroys the user table if it exists. */
VANTREL_API void auth_cleanup(void);
/* A new list of new strings: the group names of uid, primary group first; NULL when the id is
 * unknown (or has no groups). The caller frees the list and its strings. */
VANTREL_API GList* auth_get_grouplist_for_uid(unsigned int uid);
/* 1 when the access-control text grants mode to a member of one of groups, else 0. */
VANTREL_API int auth_verify_access(unsigned int mode, const char* access_control, GList* groups);

VANTREL_END_DECLS

#endif /* VANTREL_AUTH_H */
