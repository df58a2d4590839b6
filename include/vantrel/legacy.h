/* libvantrel: the legacy parameter client.
 *
 * Every legacy_cli_* request talks to the legacy parameter daemon over the one process-wide
 * connection on "/run/vantrel/vantrelsocket" and runs with global_mutex held (a recursive mutex;
 * client programs may take it too). Results: pointer results are NULL on failure; the error code
 * (<vantrel/common.h>) goes to *err: VANTREL_OK (0) success, VANTREL_ERR_FAILED (-1) failure
 * without a finer code, VANTREL_ERR_NOT_FOUND (-2) not found, VANTREL_ERR_BUFFER_TOO_SMALL (-3),
 * VANTREL_ERR_NO_SUCH_GROUP (-4) create on an unknown group or template, VANTREL_ERR_ACCESS (-5)
 * refused, VANTREL_ERR_VALUE (-6) value refused, VANTREL_ERR_SET_REFUSED (-7) set refused,
 * VANTREL_ERR_CANNOT_CREATE (-8) instance cannot be created.
 *
 * Ownership: strings returned belong to the caller (release with g_free or free), data trees
 * with legacy_drep_recursiveClearData, group contexts with legacy_cli_cleanupGroupContext,
 * name/value lists with legacy_cli_cleanupNameValueList.
 *
 * Blocking and locks (units L and T of <vantrel/common.h>): a call marked "one request" sends
 * one request to the daemon and may block up to L (25 s against a daemon that accepts and never
 * answers, 60 s without one, 1608 s at worst), holding global_mutex from entry to exit; the
 * others say what they do. Every call that takes global_mutex first waits for any other
 * thread's request to end. None takes the registry lock or auth_lock. */
#ifndef VANTREL_LEGACY_H
#define VANTREL_LEGACY_H

#include <vantrel/common.h>
#include <vantrel/datarep.h>

#include <pthread.h>

VANTREL_BEGIN_DECLS

/* The mapping layer's name iterator, carried by a group context (declared by the mapping model). */
typedef struct ListIter ListIter;

/* The caller's identity and flags, handed to every request; twelve 32-bit fields. */
typedef struct Options {
    int port;         /* handed to doConnect, which ignores it; reset: defaultPort */
    int syncMode;     /* low byte ends every changing request and the sync request; reset 0 */
    int instance;     /* instance number asked for by a create, -1 for any; reset -1 */
    int daemonFlags;  /* low byte handed to the daemon; reset 0 */
    int createKind;   /* non-zero: create as command 6, zero: command 10; reset 1 */
    unsigned int uid; /* 16 bits on the wire: larger is refused; reset: effective user id */
    unsigned int gid; /* 16 bits on the wire: larger is refused; reset: effective group id */
    int quiet;        /* low byte sent; non-zero silences authorization warnings; reset 0 */
    int reserved;     /* not read; left alone by the reset */
    int marker;       /* not read; reset 0xBEEF */
    int namesOnly;    /* low byte of the name/value list request; reset 0 */
    int legacyOnly;   /* non-zero keeps listings, sets and sync on the legacy path; reset 0 */
} Options;

/* A listing of the parameters (listKind 0) or child groups (listKind 1) of a group. The five
 * strings hold the current entry and are replaced by every step; they are NULL until the first. */
typedef struct GroupContext {
    char* paramName;
    char* paramShortName;
    char* paramExtra;
    char* childName;
    char* childShortName;
    int atEnd;      /* 1 once the listing is exhausted */
    char* group;    /* the listed group's name */
    int index;      /* entries delivered so far; the index asked for next, which a step sends in
                       16 bits: outside 0-65535 the step fails with VANTREL_ERR_FAILED and sets
                       atEnd instead of asking for entry 0 again */
    int listKind;   /* 0 parameters, 1 child groups */
    ListIter* iter; /* the mapping layer's iterator; never touched by the legacy client */
} GroupContext;

/* The entries of a group in one text: name=value entries separated by the byte 0x01,
 * NUL-terminated, starting at cursor (one byte past the start of buffer). */
typedef struct NameValueList {
    char* cursor;
    char* buffer;
} NameValueList;

VANTREL_API extern pthread_mutex_t global_mutex;
VANTREL_API extern const int defaultPort; /* 50011 */

/* Options */
/* Fills *options with the reset values; takes global_mutex, sends nothing. */
VANTREL_API void legacy_cli_resetOptions(Options* options);
/* Does nothing; no lock. */
VANTREL_API void verifyOptions(Options* options);

/* Connection and descriptor loops (no lock taken). Results: descriptor or -1; 0 or -1. */
/* A new connection to the daemon: up to 30 attempts, each waiting up to T for room in the
 * listen queue and 1 s after a failure: at most 30 x (T + 1 s) = 780 s, 30 s without a daemon
 * socket. */
VANTREL_API int doConnect(int port);
/* Reads exactly len bytes. Blocks as long as fd does (no deadline: a silent peer on a blocking
 * descriptor keeps it forever), plus 0.5 s after each of at most 20 retries of failed reads. */
VANTREL_API int readBytesFromFd(int fd, unsigned char* buf, int len);
/* Writes exactly len bytes. Blocks as long as fd does (for the client's own sockets each write
 * call waits at most T for room; any other descriptor as it was set up). */
VANTREL_API int writeBytesToFd(int fd, const unsigned char* buf, int len, int loud);

/* Listings */
/* A new listing context; takes global_mutex, sends nothing (the steps do). */
VANTREL_API GroupContext* legacy_cli_getParamsInGroup(const char* group, Options* options,
                                                      int* err);
VANTREL_API GroupContext* legacy_cli_getChildGroupsInGroup(const char* group, Options* options,
                                                           int* err);
/* One step of a listing: one request (up to L, global_mutex). */
VANTREL_API void legacy_cli_getParamInGroup(GroupContext* ctx, Options* options, int* err);
VANTREL_API void legacy_cli_getChildGroupInGroup(GroupContext* ctx, Options* options, int* err);
/* Releases a context; takes global_mutex, sends nothing. */
VANTREL_API void legacy_cli_cleanupGroupContext(GroupContext* ctx);
/* One request (up to L, global_mutex). */
VANTREL_API NameValueList* legacy_cli_getNameValueList(const char* group, Options* options,
                                                       int* err);
/* Releases a list; takes global_mutex, sends nothing. */
VANTREL_API void legacy_cli_cleanupNameValueList(NameValueList* list);

/* Reads and writes: each one request (up to L, global_mutex). */
VANTREL_API Data* legacy_cli_getComplexParam(const char* name, Options* options, int* err);
VANTREL_API char* legacy_cli_getCustomParam(const char* name, Options* options, int* err);
VANTREL_API char* legacy_cli_getCustomParam_utf8(const char* name, Options* options, int* err);
VANTREL_API int legacy_cli_getCustomParamToBuf(const char* name, Options* options, int* err,
                                               char* buf, int size);
VANTREL_API void legacy_cli_setCustomParam(const char* name, const char* value, Options* options,
                                           int* err);
VANTREL_API void legacy_cli_setComplexParam(const char* name, Data* value, Options* options,
                                            int* err);
VANTREL_API char* legacy_cli_getParamOption(const char* name, const char* option, Options* options,
                                            int* err);
VANTREL_API void legacy_cli_sync(Options* options, int* err);

/* Groups: each one request (up to L, global_mutex). */
VANTREL_API char* legacy_cli_createDynamicGroup(const char* group, const char* templ,
                                                Options* options, int* err);
VANTREL_API void legacy_cli_deleteGroup(const char* group, Options* options, int* err);
VANTREL_API void legacy_cli_deleteDynamicGroup(const char* group, Options* options, int* err);
VANTREL_API void legacy_cli_readGroupFile(const char* file, Options* options, int* err);

VANTREL_END_DECLS

#endif /* VANTREL_LEGACY_H */
