/* What a C compiler makes of the records and codes that the Python binding declares again: one
 * line per record size, field offset and error code, compared by test_layout.py with ctypes.
 *
 *   size RECORD BYTES
 *   field RECORD FIELD OFFSET BYTES
 *   code NAME VALUE */
#include <vantrel/vantrel.h>

#include <stddef.h>
#include <stdio.h>

#define SIZE(record) printf("size %s %zu\n", #record, sizeof(record))
#define FIELD(record, field)                                                                       \
    printf("field %s %s %zu %zu\n", #record, #field, offsetof(record, field),                      \
           sizeof(((record*)0)->field))
#define CODE(name) printf("code %s %d\n", #name, (int)(name))

int main(void)
{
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

    SIZE(VantrelChangeSetFaults);
    FIELD(VantrelChangeSetFaults, count);
    FIELD(VantrelChangeSetFaults, total);
    FIELD(VantrelChangeSetFaults, faults);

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
