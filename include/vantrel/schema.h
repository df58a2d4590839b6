/* libvantrel: the schema, what a user interface needs to know of a parameter or group before it
 * reads or writes it (docs/schema.md).
 *
 * For a name the schema says which back end holds it, its kind (parameter, group, dynamic group,
 * instance), its custom type, its constraint (integer intervals, a list of words, a length), its
 * default, whether a value outside its range is refused or moved to the nearest bound
 * ("corrected"), what the caller may do with it, whether it is write-only, its description,
 * unit and value labels, a dynamic group's templates and limit, how a watch sees its changes and
 * the file and line that declare it. Legacy names are described by vantreld (its describe
 * request); a legacy daemon that does not know that request is asked through the option and
 * listing requests instead, which gives everything but defaults, templates and declarations.
 * Mapped names are described from the mapping tree and from the schema's own reading of the
 * mapping files (descriptions, units, labels, lines).
 *
 * Rights: "access" is what options' uid may do, decided by the same access-control check as a
 * read or write. A process that is not root is described as its real uid whatever options say,
 * as vantreld treats it.
 *
 * Blocking (units of common.h): vantrel_schema_describe and vantrel_schema_describe_json take
 * the registry lock (and may load the mapping tree and read the mapping files), then ask
 * vantreld on a connection of their own (never the legacy client's, never global_mutex): at
 * most 3 T. When vantreld does not know the describe request the fallback asks the legacy client:
 * 2 + n requests of L each for n parameters. Mapped instance lists cost one C per dynamic group.
 *
 * Ownership: a VantrelSchema is freed with vantrel_schema_free, and the entries and texts in it
 * live as long as it does; JSON text and messages are freed with g_free. */
#ifndef VANTREL_SCHEMA_H
#define VANTREL_SCHEMA_H

#include <vantrel/common.h>
#include <vantrel/legacy.h>

#include <stddef.h>

typedef enum VantrelSchemaBackend {
    VANTREL_SCHEMA_LEGACY = 0, /* vantreld (or the device's legacy daemon) */
    VANTREL_SCHEMA_MAPPED = 1  /* a D-Bus service through the cache service */
} VantrelSchemaBackend;

typedef enum VantrelSchemaKind {
    VANTREL_SCHEMA_PARAMETER = 0,
    VANTREL_SCHEMA_GROUP = 1,
    VANTREL_SCHEMA_DYNAMIC_GROUP = 2,
    VANTREL_SCHEMA_INSTANCE = 3
} VantrelSchemaKind;

typedef enum VantrelSchemaConstraint {
    VANTREL_SCHEMA_NO_CONSTRAINT = 0,
    VANTREL_SCHEMA_RANGE = 1,   /* intervals of integers */
    VANTREL_SCHEMA_OPTIONS = 2, /* one of a list of words */
    VANTREL_SCHEMA_LENGTH = 3   /* a text of min_length to max_length bytes */
} VantrelSchemaConstraint;

/* What a write of a value outside the range does. */
typedef enum VantrelSchemaOutOfRange {
    VANTREL_SCHEMA_NO_RANGE = 0,  /* no range constraint */
    VANTREL_SCHEMA_REFUSED = 1,   /* VANTREL_ERR_VALUE, nothing written */
    VANTREL_SCHEMA_CORRECTED = 2, /* the nearest bound is written, and VANTREL_ERR_VALUE */
} VantrelSchemaOutOfRange;

/* What a write of a value does, as vantrel_schema_verdict predicts it. */
typedef enum VantrelSchemaVerdict {
    VANTREL_SCHEMA_ACCEPTED = 0,
    VANTREL_SCHEMA_VERDICT_REFUSED = 1,
    VANTREL_SCHEMA_VERDICT_CORRECTED = 2
} VantrelSchemaVerdict;

typedef enum VantrelSchemaWatch {
    VANTREL_SCHEMA_WATCH_EVENTS = 0,     /* every change is an event */
    VANTREL_SCHEMA_WATCH_POLLED = 1,     /* the back end is polled */
    VANTREL_SCHEMA_WATCH_WRITES_ONLY = 2 /* only writes through the library's path are seen */
} VantrelSchemaWatch;

/* One interval of a range: min to max; has_max 0 means no upper bound. */
typedef struct VantrelSchemaInterval {
    int min;
    int max;
    int has_max;
} VantrelSchemaInterval;

/* One entry. Texts are NULL when unknown or not given; counts 0 with NULL arrays. */
typedef struct VantrelSchemaEntry {
    const char* name; /* full dotted name, as defined */
    VantrelSchemaBackend backend;
    VantrelSchemaKind kind;
    const char* type; /* custom type name ("int", "string", "yes_no", ...); NULL for groups */
    VantrelSchemaConstraint constraint;
    size_t interval_count; /* VANTREL_SCHEMA_RANGE */
    const VantrelSchemaInterval* intervals;
    size_t option_count; /* VANTREL_SCHEMA_OPTIONS: the words a value may be */
    const char* const* options;
    long min_length; /* VANTREL_SCHEMA_LENGTH: bytes; -1 when not bounded */
    long max_length;
    const char* default_value;
    VantrelSchemaOutOfRange out_of_range;
    int can_read, can_write, can_create, can_delete;
    int write_only;
    int constant; /* a set is always refused */
    const char* description;
    const char* unit;
    size_t label_count; /* label_values[i] is shown as label_texts[i] */
    const char* const* label_values;
    const char* const* label_texts;
    size_t template_count; /* dynamic groups: what a create may name */
    const char* const* templates;
    long max_instances; /* dynamic groups: -1 when unknown */
    VantrelSchemaWatch watch;
    const char* declared_file; /* NULL when unknown */
    unsigned declared_line;
} VantrelSchemaEntry;

typedef struct VantrelSchema VantrelSchema;

/* Flags of vantrel_schema_describe. */
#define VANTREL_SCHEMA_NAME_ONLY 1u /* a group alone, without what is below it */

VANTREL_BEGIN_DECLS

/* Describes name_or_prefix as options' uid sees it (NULL options: the caller's uid). A parameter
 * is one entry; a group is its own entry followed by every group and parameter below it in the
 * library's name order, unless flags hold VANTREL_SCHEMA_NAME_ONLY. 0 and *schema, or
 * VANTREL_ERR_FAILED (bad argument, no answer), VANTREL_ERR_NOT_FOUND (no such name in either
 * back end) with a text in *message (may be NULL; free with g_free). */
VANTREL_API int vantrel_schema_describe(const char* name_or_prefix, const Options* options,
                                        unsigned flags, VantrelSchema** schema, char** message);
VANTREL_API size_t vantrel_schema_count(const VantrelSchema* schema);
/* The entry at index, or NULL past the end. */
VANTREL_API const VantrelSchemaEntry* vantrel_schema_entry(const VantrelSchema* schema,
                                                           size_t index);
/* 1 when the schema is one entry asked for alone (a parameter, or a group described with
 * VANTREL_SCHEMA_NAME_ONLY), 0 for a group and what is below it. */
VANTREL_API int vantrel_schema_is_single(const VantrelSchema* schema);
/* JSON text of the schema (docs/schema.md): the object of the entry when it is single,
 * {"entries":[...]} otherwise. Free with g_free. */
VANTREL_API char* vantrel_schema_to_json(const VantrelSchema* schema);
VANTREL_API void vantrel_schema_free(VantrelSchema* schema);

/* vantrel_schema_describe then vantrel_schema_to_json: 0 and *json (free with g_free), or a code
 * with *message as vantrel_schema_describe gives them. Blocks as vantrel_schema_describe. */
VANTREL_API int vantrel_schema_describe_json(const char* name_or_prefix, const Options* options,
                                             char** json, char** message);

/* What a write of value (text form) to entry's parameter would do by its type and constraint:
 * accepted, refused, or corrected to the text in *corrected (may be NULL; free with g_free).
 * Rights are not looked at. Never blocks. */
VANTREL_API VantrelSchemaVerdict vantrel_schema_verdict(const VantrelSchemaEntry* entry,
                                                        const char* value, char** corrected);

VANTREL_END_DECLS

#endif /* VANTREL_SCHEMA_H */
