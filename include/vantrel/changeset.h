/* libvantrel: change sets, several writes checked together and applied together
 * (docs/changesets.md).
 *
 * A change set collects sets, instance creates and deletes and expectations in the library;
 * nothing is sent before vantrel_changeset_validate or vantrel_changeset_commit. Each of them
 * opens a connection of the change set's own to vantreld (never the legacy client's connection,
 * never global_mutex), sends the entries under one id in as many requests as they need (one per
 * entry, each at most 65,535 bytes), and closes the connection again. The entries stay in the
 * change set: a validate may be followed by a commit of the same entries.
 *
 * Guarantees. A change set of legacy names is atomic and isolated: vantreld applies it in
 * memory all or nothing, in one turn of its event loop, then saves it once; a reader never sees
 * a part. A change set with mapped names (parameters and dynamic groups the mapping files move
 * to D-Bus services behind valstashd) is all or nothing as an outcome, without isolation:
 * vantreld checks it by reading only, writes the mapped values before to a durable undo journal,
 * applies the mapped steps in order (taking the done ones back, last first, when one fails),
 * then the legacy part with one save; a crash at any point is completed or taken back at the
 * next start. Meanwhile other clients may see the mapped values change one by one, and an
 * expectation (vantrel_changeset_expect) is a precondition on vantreld's stream only. A mapped
 * set of a write-only value (its value before is never read) and a delete of a mapped instance
 * holding one cannot be taken back: refused (VANTREL_ERR_SET_REFUSED in the fault) unless the
 * commit's flags hold VANTREL_CHANGESET_IRREVERSIBLE; validate always names them.
 *
 * Fallback. Against a legacy daemon that does not speak change sets (it refuses the opening
 * request or ends the connection), the library goes entry by entry through the mapping layer
 * (mappinglayer.h: legacy or mapped as each name is, as options' uid and gid): validate reads
 * every parameter set (a name that cannot be read is a fault with the read's code) and finds an
 * expectation a fault (VANTREL_ERR_CHANGESET_CONFLICT) and a delete one too (it cannot be taken
 * back; VANTREL_ERR_SET_REFUSED), else answers VANTREL_ERR_CHANGESET_FALLBACK; a commit runs the
 * same checks (a delete accepted by VANTREL_CHANGESET_IRREVERSIBLE), then sets (each one read
 * first) and creates in order, and at the first refusal takes back the ones done and the refused
 * one, last first: VANTREL_ERR_CHANGESET_FAULTS with that entry's fault, or _UNDO with the names
 * not taken back. All applied: VANTREL_ERR_CHANGESET_FALLBACK, *id 0. Not atomic, not isolated,
 * not recorded, no confirmed commit: with VANTREL_CHANGESET_CONFIRMED nothing is written and the
 * answer is VANTREL_ERR_CHANGESET_FALLBACK. Each entry then blocks as its mapping-layer call
 * does (up to L + C, plus a C or L to take it back).
 *
 * Codes (the calls return them, 0 on success): VANTREL_ERR_FAILED for a bad argument, a name or
 * value too long for one request, more than 65,535 entries, or a failed connection or exchange;
 * VANTREL_ERR_CHANGESET_FAULTS when entries are refused (the fault list says which);
 * VANTREL_ERR_CHANGESET_CONFLICT when the only faults are expectations that no longer hold;
 * VANTREL_ERR_CHANGESET_PENDING for a confirmed commit while another user's is pending;
 * VANTREL_ERR_CHANGESET_UNDO when a commit failed and some mapped writes could not be taken
 * back yet (its faults name them; vantreld retries every second and at its next start, and
 * refuses other change sets with mapped names meanwhile);
 * VANTREL_ERR_ACCESS for a confirm or cancel by another user than the committer's (root too);
 * VANTREL_ERR_NOT_FOUND for a confirm or cancel of an id that is not pending;
 * VANTREL_ERR_CHANGESET_FALLBACK from a daemon without change sets (see Fallback).
 *
 * Threads. A VantrelChangeSet is used by one thread at a time (it holds no lock); separate
 * change sets are independent of each other and of every other call.
 *
 * Blocking (T as in common.h). vantrel_changeset_set, _create and _delete keep the entry in
 * memory: no lock, no daemon (vantreld tells mapped names from legacy ones by the mapping files
 * as they are at the validate or commit). vantrel_changeset_validate and _commit connect once
 * (waiting up to T for room in the listen queue; no daemon socket fails at once) and then, for
 * each of their n + 2 requests (begin, the n entries, validate or commit), wait up to T for room
 * to send and up to T for the answer, but (2n + 1) T for the answer to the last one, during
 * which vantreld reads, writes and may take back each mapped entry through valstashd: at most
 * (4n + 5) T in all. While it does so vantreld serves no other client. When the wait runs out
 * the call fails with VANTREL_ERR_FAILED, and vantreld still ends the commit all or nothing
 * (its history tells which). vantrel_changeset_confirm and _cancel send one request on a
 * connection of their own: at most 3 T (a cancel of a commit with mapped names: vantreld takes
 * them back before it answers). No lock is taken, but in the fallback, whose mapping-layer
 * calls take the registry lock and global_mutex as mappinglayer.h says.
 *
 * Ownership. vantrel_changeset_new returns a change set that the caller frees with
 * vantrel_changeset_free; a fault list from vantrel_changeset_validate is freed with
 * vantrel_changeset_faults_free. */
#ifndef VANTREL_CHANGESET_H
#define VANTREL_CHANGESET_H

#include <vantrel/common.h>
#include <vantrel/legacy.h>
#include <vantrel/watch.h>

#include <stddef.h>
#include <stdint.h>

/* Flags of vantrel_changeset_commit. */
#define VANTREL_CHANGESET_CONFIRMED 2u    /* rolled back unless confirmed within confirm_seconds */
#define VANTREL_CHANGESET_IRREVERSIBLE 1u /* mapped writes that cannot be taken back accepted */

/* vantreld's default confirm window (confirm_seconds 0) and the longest one. */
#define VANTREL_CHANGESET_CONFIRM_DEFAULT 0u
#define VANTREL_CHANGESET_CONFIRM_MAX 86400u

typedef struct VantrelChangeSet VantrelChangeSet;

/* One refused entry: its index (counted from 0 in the order added), the code a single request
 * would have had (VANTREL_ERR_VALUE, _NOT_FOUND, _ACCESS, _SET_REFUSED, _CANNOT_CREATE,
 * _NO_SUCH_GROUP, VANTREL_ERR_CHANGESET_CONFLICT for an expectation), the name and a text. */
typedef struct VantrelChangeSetFault {
    size_t index;
    int code;
    char* name;
    char* message;
} VantrelChangeSetFault;

/* Every fault of one validate: count of them in faults; total counts all the daemon found (at
 * most 1024 travel, so total may be larger than count). */
typedef struct VantrelChangeSetFaults {
    size_t count;
    size_t total;
    VantrelChangeSetFault* faults;
} VantrelChangeSetFaults;

VANTREL_BEGIN_DECLS

/* A new, empty change set acting as options' uid and gid (vantreld honours them for a root
 * process only; others act as the kernel says). NULL options: the effective uid and gid. NULL
 * for a uid or gid above 65535. Never blocks; no lock. */
VANTREL_API VantrelChangeSet* vantrel_changeset_new(const Options* options);
/* Adds a set of name to value (text form). */
VANTREL_API int vantrel_changeset_set(VantrelChangeSet* cs, const char* name, const char* value);
/* Adds a create of an instance of the dynamic group from template; instance -1: the lowest free
 * one. A later set may name the instance. */
VANTREL_API int vantrel_changeset_create(VantrelChangeSet* cs, const char* group, int instance,
                                         const char* templ);
/* Adds a delete of an instance ("root.Slot.I3"). */
VANTREL_API int vantrel_changeset_delete(VantrelChangeSet* cs, const char* instance);
/* Adds a precondition: no change numbered after token (of the legacy back end's watch stream,
 * vantrel_watch_token) touched prefix's subtree. Another epoch, a token ahead of the daemon or
 * older than its watch ring is a conflict too. Never blocks. */
VANTREL_API int vantrel_changeset_expect(VantrelChangeSet* cs, const char* prefix,
                                         const VantrelWatchToken* token);
/* Checks every entry (names, types, constraints, rights, templates, expectations) without
 * writing anything: 0 when a commit would apply them, VANTREL_ERR_CHANGESET_FAULTS with every
 * fault in *faults (NULL otherwise), or another code when the check could not be made. */
VANTREL_API int vantrel_changeset_validate(VantrelChangeSet* cs, VantrelChangeSetFaults** faults);
/* Frees a fault list; NULL is ignored. */
VANTREL_API void vantrel_changeset_faults_free(VantrelChangeSetFaults* faults);
/* Applies every entry, all or nothing, and saves once: 0 and *id (may be NULL) the change
 * set's id. flags VANTREL_CHANGESET_CONFIRMED: vantreld rolls it back after confirm_seconds
 * (0: its default, 90 s) unless vantrel_changeset_confirm is called with the id; a confirmed
 * commit of the same user while one is pending extends it under the pending id. A refused
 * commit writes and arms nothing (VANTREL_ERR_CHANGESET_FAULTS or _CONFLICT; validate names the
 * faults). */
VANTREL_API int vantrel_changeset_commit(VantrelChangeSet* cs, unsigned flags,
                                         unsigned confirm_seconds, uint64_t* id);
/* The faults of the last commit of cs that was refused (_FAULTS, _CONFLICT, _UNDO), handed to
 * the caller (free with vantrel_changeset_faults_free); NULL when the last commit was not
 * refused so. A fault of a mapped step that the service refused at commit names the parameter
 * or instance with the service's text. Never blocks; no lock. */
VANTREL_API VantrelChangeSetFaults* vantrel_changeset_take_faults(VantrelChangeSet* cs);
/* Confirms the pending confirmed commit id: it stays. Only the committer's kernel uid may (the
 * daemon takes it from the connection; options is not read for it and may be NULL). */
VANTREL_API int vantrel_changeset_confirm(const Options* options, uint64_t id);
/* Rolls the pending confirmed commit id back now. Only the committer's kernel uid may, as for
 * vantrel_changeset_confirm. */
VANTREL_API int vantrel_changeset_cancel(const Options* options, uint64_t id);
/* Frees the change set (nothing is sent). NULL is ignored. */
VANTREL_API void vantrel_changeset_free(VantrelChangeSet* cs);

VANTREL_END_DECLS

#endif /* VANTREL_CHANGESET_H */
