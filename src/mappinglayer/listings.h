// The listings, composed in one place from both back ends: the legacy names (with the probe of
// the legacy group), the mapped names with their instances (registry_core.h), and the iterator or
// name/value list made of them. The front's cli_getParamsInGroup, cli_getChildGroupsInGroup and
// cli_getNameValueList check their arguments and call these; the exported mappinglayer_* pieces
// are the same steps one at a time. Not exported.
#pragma once

#include <vantrel/legacy.h>

namespace vt::ml {

// Each takes a checked group name and options and a valid err, and leaves in *err what the
// front's listing of the same name reports.

// The parameters of a group: a context of the legacy client with the merged iterator attached.
GroupContext* list_params(const char* group, Options* options, int* err);
// The child groups of a group (a mapped dynamic group's instances among them).
GroupContext* list_child_groups(const char* group, Options* options, int* err);
// The name/value list of a group: the mapped entries the caller may read and the legacy ones.
NameValueList* list_name_values(const char* group, Options* options, int* err);

} // namespace vt::ml
