/* libvantrel: declarations shared by every public header: the export and attribute macros, the
 * error codes the calls store in their int* err out-parameter, the access modes, and the text of
 * a code.
 *
 * Blocking. The library starts no thread; a call that talks to a daemon waits for it on the
 * caller's thread. Each call's comment says how long it may wait at most, in these units (T is
 * the reply time-out, 25 s unless the library was built with -DVANTREL_REPLY_TIMEOUT_MS):
 *
 *   L  one legacy request (legacy.h) to vantreld, under global_mutex. Connecting makes up to 30
 *      attempts; before each the socket's send time-out is set to T, so an attempt waits up to T
 *      for room in the daemon's listen queue and is followed by 1 s of sleep when it fails. The
 *      write waits up to T for room, the answer up to T from the end of the write. A failed
 *      exchange or connect round (not a late answer) is resent once, on a new connection.
 *        daemon that accepts and never answers:     T = 25 s (no resend)
 *        no daemon socket (nothing listening):      2 x 30 x 1 s = 60 s
 *        worst case (listen queue full, no room):    2 x (30 x (T + 1 s) - 1 s) + 2 T = 1608 s
 *      plus, only where reads fail with an error, readBytesFromFd's retry pauses (at most
 *      20 x 0.5 s per read, two reads per exchange). A request is at most 65535 bytes, which
 *      the socket takes in one piece.
 *   C  one cache request (cache.h) to valstashd, T in all from its start. Connecting never
 *      waits. Every send waits for room only until T has passed; a failed send goes once more
 *      on a new connection only while T has not passed (a service that restarted fails it at
 *      once); the reply is awaited until T has passed (the kernel's wait for it may end up to
 *      10 ms later when the sends took that long). So, whatever the message's length:
 *        service that accepts and never answers:    T = 25 s
 *        a D-Bus service behind it that hangs:      T = 25 s (valstashd's own D-Bus time-out,
 *                                                   also 25 s by default, may answer first)
 *        no service socket:                         returns at once
 *        worst case:                                T = 25 s
 *
 * A call on the mapped path names the units it can add up, e.g. "L + 2 C" for a set that asks
 * the legacy daemon first and then writes and syncs through the cache service. Waiting for a
 * lock comes on top: a call that takes global_mutex, the registry lock or auth_lock waits while
 * another thread holds it (which may be for as long as that thread's own call). Locks are
 * always taken in the order registry lock, then global_mutex or auth_lock. Writing a log entry
 * may wait for the host's system logger; the library sets no time-out there. */
#ifndef VANTREL_COMMON_H
#define VANTREL_COMMON_H

#if defined(__GNUC__)
#define VANTREL_API __attribute__((visibility("default")))
/* gnu_printf: GCC then accepts the system log's "%m" in C (ISO C++ checking still flags it under
   -Wpedantic); clang's printf archetype knows "%m" already. */
#if defined(__clang__)
#define VANTREL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VANTREL_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif
#define VANTREL_NORETURN __attribute__((noreturn))
#else
#define VANTREL_API
#define VANTREL_PRINTF(fmt, args)
#define VANTREL_NORETURN
#endif

#ifdef __cplusplus
#define VANTREL_BEGIN_DECLS extern "C" {
#define VANTREL_END_DECLS }
#else
#define VANTREL_BEGIN_DECLS
#define VANTREL_END_DECLS
#endif

/* The codes stored in *err. The values are part of the ABI and never change; a call stores 0 or
 * one of the negative codes below, never anything else. Which call stores which code is said in
 * the header of each family (legacy.h, mappinglayer.h, front.h, changeset.h). */
typedef enum VantrelError {
    VANTREL_OK = 0,
    /* a bad argument, a failed connection or exchange, or any failure without a finer code */
    VANTREL_ERR_FAILED = -1,
    /* no such parameter, option or group (legacy daemon) */
    VANTREL_ERR_NOT_FOUND = -2,
    /* the value and its NUL do not fit the caller's buffer */
    VANTREL_ERR_BUFFER_TOO_SMALL = -3,
    /* a create on an unknown group or template (legacy daemon); a dynamic group, instance or
       template the configuration cache service does not know */
    VANTREL_ERR_NO_SUCH_GROUP = -4,
    /* the caller's access rights refuse the operation */
    VANTREL_ERR_ACCESS = -5,
    /* the value is refused by the parameter's type or range (a mapped integer may still have
       been corrected and written: docs/mappinglayer.md) */
    VANTREL_ERR_VALUE = -6,
    /* a set refused for another reason than its value (a constant parameter) */
    VANTREL_ERR_SET_REFUSED = -7,
    /* the instance cannot be created (it exists, the number is not possible, no room) */
    VANTREL_ERR_CANNOT_CREATE = -8,
    /* a change set's entries are refused: its fault list names each (changeset.h) */
    VANTREL_ERR_CHANGESET_FAULTS = -9,
    /* a change set's expectations no longer hold: a change came in between */
    VANTREL_ERR_CHANGESET_CONFLICT = -10,
    /* another user's confirmed commit is pending */
    VANTREL_ERR_CHANGESET_PENDING = -11,
    /* no longer stored: mapped names in change sets were once refused with it */
    VANTREL_ERR_CHANGESET_MAPPED = -12,
    /* a change set failed and some of its mapped writes could not be taken back yet: the fault
       list names them, and vantreld keeps retrying (changeset.h) */
    VANTREL_ERR_CHANGESET_UNDO = -13,
    /* the parameter daemon does not speak change sets: a commit was applied entry by entry (all
       of it, but not as one), a validate found nothing it could check; changeset.h */
    VANTREL_ERR_CHANGESET_FALLBACK = -14
} VantrelError;

/* The modes of an access check (auth_verify_access and the mapping layer's checks). */
typedef enum VantrelAccessMode {
    VANTREL_ACCESS_READ = 0,
    VANTREL_ACCESS_WRITE = 1,
    VANTREL_ACCESS_CREATE = 2,
    VANTREL_ACCESS_DELETE = 3
} VantrelAccessMode;

VANTREL_BEGIN_DECLS

/* A short English text for a code of *err: static, never NULL, never to be freed. A value that is
 * no code gives "unknown error". No lock; never blocks. */
VANTREL_API const char* vantrel_strerror(int code);

VANTREL_END_DECLS

#endif /* VANTREL_COMMON_H */
