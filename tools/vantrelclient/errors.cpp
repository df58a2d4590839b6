// Error code -> message and exit status table of vantrelclient.
#include "errors.h"

#include <vantrel/common.h>

namespace vtc {

namespace {

// The code of the rows of the client's own statuses: no code the library stores.
constexpr int kClientOwn = 1;

// A library code may stand in one row only, since row_for stops at the first match. The kClientOwn
// rows share one code and are reached through error_table alone.
constexpr ErrorRow kRows[] = {
    {VANTREL_OK, kExitOk, "success"},
    {VANTREL_ERR_FAILED, kExitFailed, "request failed"},
    {kClientOwn, kExitUsage, "bad usage (nothing was sent)"},
    {VANTREL_ERR_NOT_FOUND, kExitNotFound, "no such parameter, option or group"},
    {VANTREL_ERR_BUFFER_TOO_SMALL, kExitTooSmall, "value too long for the buffer"},
    {VANTREL_ERR_NO_SUCH_GROUP, kExitNoTemplate, "no such group or template"},
    {VANTREL_ERR_ACCESS, kExitAccess, "access refused"},
    {VANTREL_ERR_VALUE, kExitTypeRefused, "value refused by its type or range"},
    {VANTREL_ERR_SET_REFUSED, kExitUnchangeable, "value refused, the parameter cannot be changed"},
    {VANTREL_ERR_CANNOT_CREATE, kExitInstance, "instance cannot be created"},
    {kClientOwn, kExitNoDaemon,
     "parameter daemon not reachable (or, for a mapped name, the cache service)"},
    {kClientOwn, kExitBadFile, "file cannot be read or is not valid"},
    {kClientOwn, kExitImportRefused, "import refused, nothing written"},
    {kClientOwn, kExitMappingFaults, "check-mappings found faults"},
    {kClientOwn, kExitCorrected, "value outside its range: the nearest allowed value was written"},
    {VANTREL_ERR_CHANGESET_MAPPED, kExitChangeSetMapped,
     "no longer given: a change set took legacy names only once"},
    {VANTREL_ERR_CHANGESET_PENDING, kExitChangeSetPending,
     "another user's confirmed commit is pending"},
    {VANTREL_ERR_CHANGESET_UNDO, kExitChangeSetUndo,
     "change set failed, some mapped values not taken back yet (the parameter daemon retries)"},
    {VANTREL_ERR_CHANGESET_FALLBACK, kExitChangeSetFallback,
     "the parameter daemon has no change sets: written one by one (with --confirm: nothing "
     "written)"},
};

const ErrorRow* row_for(int code)
{
    // Without this test a code of 1 would match the first kClientOwn row and be reported as bad
    // usage.
    if (code >= VANTREL_OK)
        return nullptr;
    for (const auto& r : kRows)
        if (r.code == code)
            return &r;
    // A failure code without a row is not an error here: both callers have a fallback for nullptr.
    return nullptr;
}

} // namespace

const ErrorRow* error_table(size_t* count)
{
    *count = sizeof kRows / sizeof kRows[0];
    // The table is static: the pointer stays valid and the caller must not free it.
    return kRows;
}

int exit_status_for(int code)
{
    // Success is answered first, because row_for returns nullptr for VANTREL_OK and the fallback
    // below would turn it into kExitFailed.
    if (code == VANTREL_OK)
        return kExitOk;
    const ErrorRow* r = row_for(code);
    return r ? r->exit_status : kExitFailed;
}

std::string error_message(int code, Subject subject, std::string_view name)
{
    std::string what;
    // The row for this code names parameter, option and group together, so the subject picks the
    // one that applies.
    if (code == VANTREL_ERR_NOT_FOUND) {
        // There is no default case: a new Subject needs its own words here, or the message would
        // start empty.
        switch (subject) {
        case Subject::Parameter:
            what = "no such parameter";
            break;
        case Subject::Option:
            what = "no such option";
            break;
        case Subject::Group:
        case Subject::Create:
            what = "no such group";
            break;
        }
    } else if (const ErrorRow* r = row_for(code)) {
        what = r->meaning;
    } else {
        // Keeps the number of an unknown code visible. VANTREL_OK would also end here, so this
        // function is meant for failures only.
        what = "request failed with error code " + std::to_string(code);
    }
    // Without a name the meaning stands alone, with no trailing colon.
    if (name.empty())
        return what;
    return what + ": " + std::string(name);
}

} // namespace vtc
