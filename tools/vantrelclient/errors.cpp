// Error code -> message and exit status table of vantrelclient.
#include "errors.h"

namespace vtc {

namespace {

// Rows with a negative code translate library errors; those with code 1 only describe an exit
// status and are never matched by a code lookup. Keep negative codes unique, since the first match
// wins.
constexpr ErrorRow kRows[] = {
    {0, kExitOk, "success"},
    {-1, kExitFailed, "request failed"},
    {1, kExitUsage, "bad usage (nothing was sent)"},
    {-2, kExitNotFound, "no such parameter, option or group"},
    {-3, kExitTooSmall, "value too long for the buffer"},
    {-4, kExitNoTemplate, "no such group or template"},
    {-5, kExitAccess, "access refused"},
    {-6, kExitTypeRefused, "value refused by its type"},
    {-7, kExitUnchangeable, "value refused, the parameter cannot be changed"},
    {-8, kExitInstance, "instance cannot be created"},
    {1, kExitNoDaemon, "parameter daemon not reachable (or, for a mapped name, the cache service)"},
    {1, kExitBadFile, "file cannot be read or is not valid"},
    {1, kExitImportRefused, "import refused, nothing written"},
    {1, kExitMappingFaults, "check-mappings found faults"},
};

const ErrorRow* row_for(int code)
{
    // Without this guard a positive code of 1 would match the "bad usage" row. Zero is turned away
    // too, so exit_status_for handles success before it looks here.
    if (code >= 0)
        return nullptr;
    for (const auto& r : kRows)
        if (r.code == code)
            return &r;
    return nullptr;
}

} // namespace

// The rows are static, so the caller must not free them; count must not be null.
const ErrorRow* error_table(size_t* count)
{
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

int exit_status_for(int code)
{
    if (code == 0)
        return kExitOk;
    const ErrorRow* r = row_for(code);
    // A code without a row, such as 5 or -20, exits with kExitFailed.
    return r ? r->exit_status : kExitFailed;
}

std::string error_message(int code, Subject subject, std::string_view name)
{
    std::string what;
    // The row for -2 names parameter, option and group alike, so the subject picks the precise
    // wording.
    if (code == -2) {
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
        // Keeps the number visible: 5 gives "request failed with error code 5".
        what = "request failed with error code " + std::to_string(code);
    }
    if (name.empty())
        return what;
    return what + ": " + std::string(name);
}

} // namespace vtc
