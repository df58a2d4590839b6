/* libvantrel: watch, change notification for dotted prefixes on both back ends (docs/watch.md).
 *
 * A watch starts with the values of its subtrees at a sequence number S of each back end
 * (VANTREL_WATCH_VALUE events, then VANTREL_WATCH_SNAPSHOT_END), then delivers every change
 * after S, in order, so that nothing falls between reading and subscribing. Events that the
 * back end had to drop are never dropped silently: a VANTREL_WATCH_GAP says so, and a fresh
 * snapshot follows it. Only names the subscriber may read are delivered (the back end checks
 * the kernel's credentials of the watching process), and write-only values come as "*****".
 *
 * Threads. The library starts no thread. A VantrelWatch is used by one thread at a time (it
 * holds no lock); separate watches are independent of each other and of every other call.
 *
 * Blocking. vantrel_watch_new, vantrel_watch_next and a GSource's dispatch never wait: they
 * use connections of the watch's own, non-blocking, connected in one attempt (never the
 * legacy client's connection or global_mutex); a back end that is not there is tried again
 * later from a timer. Only vantrel_watch_wait (a bounded wait for the next event) and
 * vantrel_watch_client_tag (one request to the back end) block, and say so.
 *
 * Against a legacy daemon that does not know the subscribe request, the watch asks once and
 * then polls each prefix's name/value list every poll_interval_ms; it says so with a
 * VANTREL_WATCH_POLLING event, and vantrel_watch_polling() tells it too.
 *
 * Change sets. A watch made by vantrel_watch_new_flags with VANTREL_WATCH_WANT_CHANGESETS gets,
 * from the legacy back end only (vantreld), a VANTREL_WATCH_CHANGESET event after the events of
 * each change set (docs/changesets.md): name is its id as 16 hexadecimal digits (the id that
 * vantrel_changeset_commit answered), reason what became of it (VANTREL_WATCH_CHANGESET_*),
 * seq_first..seq_last the numbers of its events on that stream (seq_first > seq_last: none,
 * as for a change set of mapped names only), merged how many events it had there, and the
 * committer as origin (no VANTREL_WATCH_HAS_ORIGIN when the daemon rolled it back by itself).
 * Markers are never resumed over: a resumed stream has none for the changes before the token.
 * Without the flag a watch sees no marker, as vantrel_watch_new's never do.
 *
 * Ownership. vantrel_watch_new and vantrel_watch_new_flags return a watch that the caller frees
 * with vantrel_watch_free. The strings of an event belong to the watch and stay valid until the
 * next vantrel_watch_next or vantrel_watch_free on it. */
#ifndef VANTREL_WATCH_H
#define VANTREL_WATCH_H

#include <vantrel/common.h>

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

/* The back ends, as indices and as bits of VantrelWatchOptions.backends. */
typedef enum VantrelWatchBackend {
    VANTREL_WATCH_LEGACY = 0, /* vantreld, the legacy parameter daemon */
    VANTREL_WATCH_CACHE = 1   /* valstashd, the configuration cache service */
} VantrelWatchBackend;
#define VANTREL_WATCH_BACKENDS 2

typedef enum VantrelWatchKind {
    VANTREL_WATCH_VALUE = 1,          /* snapshot: name holds value */
    VANTREL_WATCH_SNAPSHOT_END = 2,   /* the snapshot at seq_last is whole */
    VANTREL_WATCH_SET = 3,            /* name changed from old_value (when known) to value */
    VANTREL_WATCH_CREATE = 4,         /* instance name made; names/values: its parameters */
    VANTREL_WATCH_DELETE = 5,         /* instance name (or, when polling, a name) is gone */
    VANTREL_WATCH_INVALIDATE = 6,     /* service name left or restarted: names are unknown now */
    VANTREL_WATCH_GAP = 7,            /* seq_first..seq_last were lost; a fresh snapshot follows */
    VANTREL_WATCH_RESUME_REFUSED = 8, /* the resume token was refused; a fresh snapshot follows */
    VANTREL_WATCH_EPOCH = 9,          /* a (new) run of the back end: epoch; the first too */
    VANTREL_WATCH_POLLING = 10,       /* the back end does not speak watch: polled from now on */
    VANTREL_WATCH_CHANGESET = 11      /* a change set's marker, after its events (see below) */
} VantrelWatchKind;

/* Flags of vantrel_watch_new_flags. */
#define VANTREL_WATCH_WANT_CHANGESETS 1u /* change-set markers from the legacy back end */

/* What became of a change set: VantrelWatchEvent.reason of a VANTREL_WATCH_CHANGESET. */
#define VANTREL_WATCH_CHANGESET_COMMITTED 1u   /* applied and saved */
#define VANTREL_WATCH_CHANGESET_ROLLED_BACK 2u /* a confirmed commit taken back */
#define VANTREL_WATCH_CHANGESET_CONFIRMED 3u   /* a pending confirmed commit confirmed */
#define VANTREL_WATCH_CHANGESET_ABORTED 4u     /* failed after writing mapped values: taken back */

/* Bits of VantrelWatchEvent.flags. */
#define VANTREL_WATCH_OLD_KNOWN 1u /* old_value is the value before */
#define VANTREL_WATCH_MASKED 2u    /* write-only: value and old_value are "*****" */
#define VANTREL_WATCH_HAS_ORIGIN 4u

/* Reasons of a VANTREL_WATCH_GAP and a VANTREL_WATCH_RESUME_REFUSED. */
#define VANTREL_WATCH_GAP_OVERFLOW 1u /* the subscriber did not keep up */
#define VANTREL_WATCH_GAP_RIGHTS 2u   /* definitions or accounts changed: rights re-applied */
#define VANTREL_WATCH_REFUSED_TOO_OLD 1u
#define VANTREL_WATCH_REFUSED_OTHER_EPOCH 2u
#define VANTREL_WATCH_REFUSED_AHEAD 3u

/* A position in one back end's stream: epoch 0 is no position. */
typedef struct VantrelWatchToken {
    uint64_t epoch;
    uint64_t seq;
} VantrelWatchToken;

typedef struct VantrelWatchOptions {
    /* Bits 1 << VantrelWatchBackend; 0 watches every back end the library can watch. */
    unsigned backends;
    /* Where to go on from, per back end (epoch 0: from a snapshot). */
    VantrelWatchToken resume[VANTREL_WATCH_BACKENDS];
    /* Polling interval against a back end that does not speak watch; 0 or less: 1000 ms. */
    int poll_interval_ms;
    /* Non-zero: watch as uid/gid. Only a root process may; for others the back end uses the
       kernel's credentials whatever is asked. */
    int as_user;
    unsigned uid;
    unsigned gid;
} VantrelWatchOptions;

typedef struct VantrelWatchEvent {
    int backend; /* VantrelWatchBackend */
    int kind;    /* VantrelWatchKind */
    uint64_t epoch;
    /* The sequence numbers the event stands for: a coalesced set stands for every change of its
       name numbered seq_first..seq_last (merged of them). Numbers that a subscriber skips for
       its prefixes or rights are not gaps. */
    uint64_t seq_first;
    uint64_t seq_last;
    uint32_t merged;
    unsigned flags;        /* VANTREL_WATCH_OLD_KNOWN, _MASKED, _HAS_ORIGIN */
    unsigned reason;       /* GAP and RESUME_REFUSED */
    const char* name;      /* parameter, instance or service; NULL when none */
    const char* value;     /* NULL when none */
    const char* old_value; /* NULL when unknown */
    /* CREATE: the instance's parameters and their values; INVALIDATE: the names. */
    size_t count;
    const char* const* names;
    const char* const* values;
    /* The writer, from the kernel's peer credentials, and its connection's client tag. */
    uint32_t origin_uid;
    uint32_t origin_pid;
    uint64_t origin_tag;
} VantrelWatchEvent;

typedef struct VantrelWatch VantrelWatch;

/* Called by the GSource once per event; return G_SOURCE_REMOVE to stop the source. */
typedef gboolean (*VantrelWatchFunc)(VantrelWatch* watch, const VantrelWatchEvent* event,
                                     gpointer user_data);

VANTREL_BEGIN_DECLS

/* Starts a watch of count dotted prefixes ("root" or "" is everything; a prefix names a group
 * or a parameter). options may be NULL (every back end, from a snapshot, 1000 ms polling).
 * Never blocks: a back end that does not answer yet is tried again from a timer. NULL with
 * VANTREL_ERR_FAILED in *err for no prefixes, a NULL prefix, more than 64 prefixes, prefixes
 * longer than a request can carry, or no descriptor to be had. */
VANTREL_API VantrelWatch* vantrel_watch_new(const char* const* prefixes, size_t count,
                                            const VantrelWatchOptions* options, int* err);
/* vantrel_watch_new with flags (VANTREL_WATCH_WANT_CHANGESETS; 0 is vantrel_watch_new). NULL
 * with VANTREL_ERR_FAILED for a flag it does not know, and as vantrel_watch_new. */
VANTREL_API VantrelWatch* vantrel_watch_new_flags(const char* const* prefixes, size_t count,
                                                  const VantrelWatchOptions* options,
                                                  unsigned flags, int* err);
/* Closes the watch's connections and frees it and its events. NULL is ignored. */
VANTREL_API void vantrel_watch_free(VantrelWatch* watch);
/* One descriptor that becomes readable whenever vantrel_watch_next may have an event (poll it
 * for POLLIN). It belongs to the watch; the caller does not close it. -1 for NULL. */
VANTREL_API int vantrel_watch_fd(const VantrelWatch* watch);
/* The next event, without waiting: 1 and *event filled, 0 when there is none yet. -1 with
 * VANTREL_ERR_FAILED for a NULL argument. */
VANTREL_API int vantrel_watch_next(VantrelWatch* watch, VantrelWatchEvent* event, int* err);
/* Blocks up to timeout_ms (negative: without a bound) until vantrel_watch_next has an event to
 * give: 1, or 0 when the time ran out. -1 for NULL. */
VANTREL_API int vantrel_watch_wait(VantrelWatch* watch, int timeout_ms);
/* Where the stream of backend stands (the last sequence number delivered): 1 and *token, or
 * 0 when that back end has delivered nothing yet. A token passed in
 * VantrelWatchOptions.resume later goes on from there, if the back end still can. */
VANTREL_API int vantrel_watch_token(const VantrelWatch* watch, int backend,
                                    VantrelWatchToken* token);
/* 1 when backend is being polled (it does not speak watch), else 0. */
VANTREL_API int vantrel_watch_polling(const VantrelWatch* watch, int backend);
/* A GSource that dispatches the watch's events to func in the thread of the GMainContext it
 * is attached to. The source refers to the watch without owning it: destroy the source before
 * freeing the watch. notify (may be NULL) is called with user_data when the source is
 * finalized. */
VANTREL_API GSource* vantrel_watch_source_new(VantrelWatch* watch, VantrelWatchFunc func,
                                              gpointer user_data, GDestroyNotify notify);
/* The client tag that backend gives this process's own writes (they are made on the library's
 * request connection of that back end), so that a program can tell its own changes in a stream.
 * Blocks: one request, for the legacy back end under global_mutex (L of common.h), for the
 * cache back end on the cache client's connection (its reply time-out). 1 and *tag; 0 with
 * VANTREL_ERR_FAILED when the back end does not give tags (a daemon that does not speak watch,
 * the device's own cache service). A child after fork() has a connection and a tag of its own;
 * so has a process after the cache client connected again (valstashd restarted). */
VANTREL_API int vantrel_watch_client_tag(int backend, uint64_t* tag, int* err);
/* The name of a kind ("set", "gap", ...); "unknown" for anything else. Static. */
VANTREL_API const char* vantrel_watch_kind_name(int kind);

VANTREL_END_DECLS

#endif /* VANTREL_WATCH_H */
