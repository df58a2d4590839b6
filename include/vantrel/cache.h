/* libvantrel: client of the configuration cache service.
 *
 * The cache service owns the stream socket "/run/valstash/valstashsocket" and forwards each
 * request to the D-Bus service that holds a mapped parameter. Every integer on that socket is a
 * 32-bit little-endian value; a request is [total length][message type][items], an item is
 * [data length][tag][data]. The connection is made by the first request and kept.
 *
 * Every request returns 1 on success and 0 on failure, leaving a GError in the caller's slot:
 * domain "LegacyError" with code 100 for failures of the client itself, code 1 for an integer
 * value that is not valid or was out of range, any other code as the service sent it; errors of
 * creating or connecting the socket are GIO's own. Returned texts belong to the caller (g_free).
 *
 * Requests are not serialised with the rest of the mapping path: the callers hold the mapping
 * registry's lock around them. The connection itself is guarded internally, so a request and
 * valstash_close_socket never interleave on the wire.
 *
 * Blocking and locks (units C and T of <vantrel/common.h>): every valstash_* request below is
 * one message and one reply and may block up to C (T = 25 s in all from its start, sends,
 * a resend on a new connection and the wait for the reply included; at once without a service
 * socket). It takes none of the registry lock,
 * global_mutex or auth_lock; it holds the connection's own mutex for the exchange, so it first
 * waits for another thread's exchange on it to end. */
#ifndef VANTREL_CACHE_H
#define VANTREL_CACHE_H

#include <vantrel/common.h>
#include <vantrel/mapping.h>

#include <glib.h>

VANTREL_BEGIN_DECLS

/* The numbers below are the only list of them: both ends of the socket take them from here.
 * Message types: a request carries 1 to 8, its reply the same type or VALSTASH_MSG_ERROR. */
enum {
    VALSTASH_MSG_GET_PROPERTY = 1,
    VALSTASH_MSG_SET_PROPERTY = 2,
    VALSTASH_MSG_GET_ENTRY = 3,
    VALSTASH_MSG_SET_ENTRY = 4,
    VALSTASH_MSG_LIST_CONFIGURATIONS = 5,
    VALSTASH_MSG_ADD_CONFIGURATION = 6,
    VALSTASH_MSG_REMOVE_CONFIGURATION = 7,
    VALSTASH_MSG_SYNC = 8,
    VALSTASH_MSG_ERROR = 9
};

/* Item tags of a request. */
enum {
    VALSTASH_TAG_PROPERTY = 0,
    VALSTASH_TAG_PROPERTY_VALUE = 1,
    VALSTASH_TAG_SERVICE = 2,
    VALSTASH_TAG_OBJECT = 3,
    VALSTASH_TAG_INTERFACE = 4,
    VALSTASH_TAG_LIST_METHOD = 5,
    VALSTASH_TAG_SYNC_SERVICE = 6,
    VALSTASH_TAG_SYNC_OBJECT = 7,
    VALSTASH_TAG_SYNC_INTERFACE = 8,
    VALSTASH_TAG_SYNC_METHOD = 9,
    VALSTASH_TAG_GET_METHOD = 10,
    VALSTASH_TAG_SET_METHOD = 11,
    VALSTASH_TAG_ADD_METHOD = 12,
    VALSTASH_TAG_REMOVE_METHOD = 13,
    VALSTASH_TAG_CONFIGURATIONS_METHOD = 14,
    VALSTASH_TAG_INSTANCE = 15,
    VALSTASH_TAG_ENTRY = 16,
    VALSTASH_TAG_ENTRY_VALUE = 17,
    VALSTASH_TAG_CACHEABLE = 18
};

/* Registers the "LegacyError" error domain (also done on first use). Never blocks, no lock. */
VANTREL_API void valstash_setup_error_quark(void);
/* Closes and forgets the connection to the cache service, if there is one. Sends nothing; waits
 * only for another thread's exchange on the connection (its mutex). */
VANTREL_API void valstash_close_socket(void);

/* Reads a property; on success *value holds its legacy text. One request (up to C). */
VANTREL_API int valstash_get_property(Property* property, char** value, GError** error);
/* Writes a property from its legacy text; the mapping's legacy options ("type") are applied.
 * sync_method, when given, names the method the service calls after the write. One request (up
 * to C; the service's sync call is inside it). */
VANTREL_API int valstash_set_property(Mapping* mapping, Property* property, const char* value,
                                      Method* sync_method, GError** error);
/* Reads a parameter of a dynamic group instance (instance below 0: by property). One request
 * (up to C). */
VANTREL_API int valstash_get_dyn_param(Mapping* mapping, int instance, char** value,
                                       GError** error);
/* Writes a parameter of a dynamic group instance (instance below 0: by property). Returns 0 at
 * once when *error is already set. One request (up to C). */
VANTREL_API int valstash_set_dyn_param(Mapping* mapping, int instance, const char* value,
                                       GError** error);
/* Prepends the group's instance numbers (GINT_TO_POINTER) to *list, last received first. One
 * request (up to C); none, failing at once, for a group without a list method. */
VANTREL_API int valstash_get_dyn_group_list(Node* node, GSList** list, GError** error);
/* Adds an instance (instance -1: let the service choose); its number goes to *new_instance. One
 * request (up to C). */
VANTREL_API int valstash_create_dyn_group(Node* node, int instance, int* new_instance,
                                          GError** error);
/* Removes an instance of a dynamic group. One request (up to C). */
VANTREL_API int valstash_delete_dyn_group(Node* node, int instance, GError** error);
/* Asks the service to persist what was written. One request (up to C). */
VANTREL_API int valstash_call_syncmethod(GError** error);

VANTREL_END_DECLS

#endif /* VANTREL_CACHE_H */
