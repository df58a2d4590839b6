/* What a C compiler makes of the records and codes that the Python binding declares again: one
 * line per record size, field offset and error code, compared by test_layout.py with ctypes.
 *
 *   size RECORD BYTES
 *   field RECORD FIELD OFFSET BYTES
 *   code NAME VALUE
 *   const NAME VALUE   (the other constants: watch kinds, flags and reasons, schema values) */
#include <vantrel/vantrel.h>

#include <stddef.h>
#include <stdio.h>

/* The # operator takes the argument as it is written, so SIZE(Options) prints the word Options
   followed by its size. The output therefore uses the names of the C header. */
#define SIZE(record) printf("size %s %zu\n", #record, sizeof(record))
/* The null pointer is never followed: sizeof looks only at the type of the member. The width is
   printed next to the offset because padding can hide a wrong one: a 4-byte field in front of an
   8-byte aligned one leaves the next offset the same if it is declared with 8 bytes by mistake. */
#define FIELD(record, field)                                                                       \
    printf("field %s %s %zu %zu\n", #record, #field, offsetof(record, field),                      \
           sizeof(((record*)0)->field))
/* An argument of # is not expanded, so the name is printed even where it is a macro for a number.
   The cast makes the value fit %d whether the header has an enum or a macro. */
#define CODE(name) printf("code %s %d\n", #name, (int)(name))
/* long long also holds unsigned 32-bit flags unchanged: a flag in the top bit, 2147483648, would
   come out negative as an int. */
#define CONST(name) printf("const %s %lld\n", #name, (long long)(name))

/* Takes no input and prints the same lines on every run of one build. Each name is resolved by the
   compiler, so one that is renamed or removed in the header stops the build and does not drop
   silently out of the comparison. */
int main(void)
{
    /* The size is printed as well as the fields because it catches what they cannot: padding at
       the end, or a member added to the header with no FIELD line here. A member that fits into
       existing padding changes neither, so new members need their own line. */
    SIZE(Options);
    FIELD(Options, port);
    FIELD(Options, syncMode);
    FIELD(Options, instance);
    FIELD(Options, daemonFlags);
    FIELD(Options, createKind);
    FIELD(Options, uid);
    FIELD(Options, gid);
    FIELD(Options, quiet);
    FIELD(Options, reserved);
    FIELD(Options, marker);
    FIELD(Options, namesOnly);
    FIELD(Options, legacyOnly);

    SIZE(GroupContext);
    FIELD(GroupContext, paramName);
    FIELD(GroupContext, paramShortName);
    FIELD(GroupContext, paramExtra);
    FIELD(GroupContext, childName);
    FIELD(GroupContext, childShortName);
    FIELD(GroupContext, atEnd);
    FIELD(GroupContext, group);
    FIELD(GroupContext, index);
    FIELD(GroupContext, listKind);
    FIELD(GroupContext, iter);

    SIZE(NameValueList);
    FIELD(NameValueList, cursor);
    FIELD(NameValueList, buffer);

    SIZE(VantrelChangeSetFault);
    FIELD(VantrelChangeSetFault, index);
    FIELD(VantrelChangeSetFault, code);
    FIELD(VantrelChangeSetFault, name);
    FIELD(VantrelChangeSetFault, message);

    /* For faults the width is that of the member as declared: the whole array if it is an array,
       one pointer if it is a pointer. */
    SIZE(VantrelChangeSetFaults);
    FIELD(VantrelChangeSetFaults, count);
    FIELD(VantrelChangeSetFaults, total);
    FIELD(VantrelChangeSetFaults, faults);

    SIZE(VantrelWatchToken);
    FIELD(VantrelWatchToken, epoch);
    FIELD(VantrelWatchToken, seq);

    SIZE(VantrelWatchOptions);
    FIELD(VantrelWatchOptions, backends);
    FIELD(VantrelWatchOptions, resume);
    FIELD(VantrelWatchOptions, poll_interval_ms);
    FIELD(VantrelWatchOptions, as_user);
    FIELD(VantrelWatchOptions, uid);
    FIELD(VantrelWatchOptions, gid);

    /* A field that is inserted or widened shifts the offsets of those behind it, so the first
       differing line in a record points to the place where the two declarations part. */
    SIZE(VantrelWatchEvent);
    FIELD(VantrelWatchEvent, backend);
    FIELD(VantrelWatchEvent, kind);
    FIELD(VantrelWatchEvent, epoch);
    FIELD(VantrelWatchEvent, seq_first);
    FIELD(VantrelWatchEvent, seq_last);
    FIELD(VantrelWatchEvent, merged);
    FIELD(VantrelWatchEvent, flags);
    FIELD(VantrelWatchEvent, reason);
    FIELD(VantrelWatchEvent, name);
    FIELD(VantrelWatchEvent, value);
    FIELD(VantrelWatchEvent, old_value);
    FIELD(VantrelWatchEvent, count);
    FIELD(VantrelWatchEvent, names);
    FIELD(VantrelWatchEvent, values);
    FIELD(VantrelWatchEvent, origin_uid);
    FIELD(VantrelWatchEvent, origin_pid);
    FIELD(VantrelWatchEvent, origin_tag);

    SIZE(VantrelSchemaInterval);
    FIELD(VantrelSchemaInterval, min);
    FIELD(VantrelSchemaInterval, max);
    FIELD(VantrelSchemaInterval, has_max);

    /* The longest record, with counts next to the members they go with. Swapping two neighbours of
       the same width would leave the size and every other offset alone, and only the lines that
       carry the field names would show it. */
    SIZE(VantrelSchemaEntry);
    FIELD(VantrelSchemaEntry, name);
    FIELD(VantrelSchemaEntry, backend);
    FIELD(VantrelSchemaEntry, kind);
    FIELD(VantrelSchemaEntry, type);
    FIELD(VantrelSchemaEntry, constraint);
    FIELD(VantrelSchemaEntry, interval_count);
    FIELD(VantrelSchemaEntry, intervals);
    FIELD(VantrelSchemaEntry, option_count);
    FIELD(VantrelSchemaEntry, options);
    FIELD(VantrelSchemaEntry, min_length);
    FIELD(VantrelSchemaEntry, max_length);
    FIELD(VantrelSchemaEntry, default_value);
    FIELD(VantrelSchemaEntry, out_of_range);
    FIELD(VantrelSchemaEntry, can_read);
    FIELD(VantrelSchemaEntry, can_write);
    FIELD(VantrelSchemaEntry, can_create);
    FIELD(VantrelSchemaEntry, can_delete);
    FIELD(VantrelSchemaEntry, write_only);
    FIELD(VantrelSchemaEntry, constant);
    FIELD(VantrelSchemaEntry, description);
    FIELD(VantrelSchemaEntry, unit);
    FIELD(VantrelSchemaEntry, label_count);
    FIELD(VantrelSchemaEntry, label_values);
    FIELD(VantrelSchemaEntry, label_texts);
    FIELD(VantrelSchemaEntry, template_count);
    FIELD(VantrelSchemaEntry, templates);
    FIELD(VantrelSchemaEntry, max_instances);
    FIELD(VantrelSchemaEntry, watch);
    FIELD(VantrelSchemaEntry, declared_file);
    FIELD(VantrelSchemaEntry, declared_line);

    /* The constants carry values and no layout, so their order here is free; they stand in groups
       for watching, schema and change sets. A constant added to the binding is checked only once
       it has a line here. */
    CONST(VANTREL_WATCH_LEGACY);
    CONST(VANTREL_WATCH_CACHE);
    CONST(VANTREL_WATCH_BACKENDS);
    CONST(VANTREL_WATCH_VALUE);
    CONST(VANTREL_WATCH_SNAPSHOT_END);
    CONST(VANTREL_WATCH_SET);
    CONST(VANTREL_WATCH_CREATE);
    CONST(VANTREL_WATCH_DELETE);
    CONST(VANTREL_WATCH_INVALIDATE);
    CONST(VANTREL_WATCH_GAP);
    CONST(VANTREL_WATCH_RESUME_REFUSED);
    CONST(VANTREL_WATCH_EPOCH);
    CONST(VANTREL_WATCH_POLLING);
    CONST(VANTREL_WATCH_CHANGESET);
    CONST(VANTREL_WATCH_OLD_KNOWN);
    CONST(VANTREL_WATCH_MASKED);
    CONST(VANTREL_WATCH_HAS_ORIGIN);
    CONST(VANTREL_WATCH_GAP_OVERFLOW);
    CONST(VANTREL_WATCH_GAP_RIGHTS);
    CONST(VANTREL_WATCH_REFUSED_TOO_OLD);
    CONST(VANTREL_WATCH_REFUSED_OTHER_EPOCH);
    CONST(VANTREL_WATCH_REFUSED_AHEAD);
    CONST(VANTREL_SCHEMA_NAME_ONLY);
    CONST(VANTREL_SCHEMA_ACCEPTED);
    CONST(VANTREL_SCHEMA_VERDICT_REFUSED);
    CONST(VANTREL_SCHEMA_VERDICT_CORRECTED);
    CONST(VANTREL_SCHEMA_LEGACY);
    CONST(VANTREL_SCHEMA_MAPPED);
    CONST(VANTREL_SCHEMA_PARAMETER);
    CONST(VANTREL_SCHEMA_GROUP);
    CONST(VANTREL_SCHEMA_DYNAMIC_GROUP);
    CONST(VANTREL_SCHEMA_INSTANCE);
    CONST(VANTREL_SCHEMA_NO_CONSTRAINT);
    CONST(VANTREL_SCHEMA_RANGE);
    CONST(VANTREL_SCHEMA_OPTIONS);
    CONST(VANTREL_SCHEMA_LENGTH);
    CONST(VANTREL_SCHEMA_REFUSED);
    CONST(VANTREL_SCHEMA_CORRECTED);
    CONST(VANTREL_SCHEMA_WATCH_EVENTS);
    CONST(VANTREL_SCHEMA_WATCH_POLLED);
    CONST(VANTREL_SCHEMA_WATCH_WRITES_ONLY);
    CONST(VANTREL_CHANGESET_CONFIRMED);
    CONST(VANTREL_CHANGESET_CONFIRM_MAX);

    /* The error codes get a first word of their own, so a reader of the output can keep them apart
       from the other constants without looking at the names. */
    CODE(VANTREL_OK);
    CODE(VANTREL_ERR_FAILED);
    CODE(VANTREL_ERR_NOT_FOUND);
    CODE(VANTREL_ERR_BUFFER_TOO_SMALL);
    CODE(VANTREL_ERR_NO_SUCH_GROUP);
    CODE(VANTREL_ERR_ACCESS);
    CODE(VANTREL_ERR_VALUE);
    CODE(VANTREL_ERR_SET_REFUSED);
    CODE(VANTREL_ERR_CANNOT_CREATE);
    CODE(VANTREL_ERR_CHANGESET_FAULTS);
    CODE(VANTREL_ERR_CHANGESET_CONFLICT);
    CODE(VANTREL_ERR_CHANGESET_PENDING);
    CODE(VANTREL_ERR_CHANGESET_MAPPED);
    CODE(VANTREL_ERR_CHANGESET_UNDO);
    CODE(VANTREL_ERR_CHANGESET_FALLBACK);
    return 0;
}
