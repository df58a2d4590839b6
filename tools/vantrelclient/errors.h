// Exit statuses and error messages of vantrelclient.
//
// Every error code the library stores becomes one line naming its meaning and the parameter,
// option or group involved, and one exit status of its own; the client adds a few statuses of
// its own (bad usage, daemon not reachable, unreadable file, refused import).
#pragma once

#include <string>
#include <string_view>

namespace vtc {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,         // VANTREL_ERR_FAILED
    kExitUsage = 2,          // bad usage: nothing was sent
    kExitNotFound = 3,       // VANTREL_ERR_NOT_FOUND
    kExitTooSmall = 4,       // VANTREL_ERR_BUFFER_TOO_SMALL
    kExitNoTemplate = 5,     // VANTREL_ERR_NO_SUCH_GROUP
    kExitAccess = 6,         // VANTREL_ERR_ACCESS
    kExitTypeRefused = 7,    // VANTREL_ERR_VALUE
    kExitUnchangeable = 8,   // VANTREL_ERR_SET_REFUSED
    kExitInstance = 9,       // VANTREL_ERR_CANNOT_CREATE
    kExitNoDaemon = 10,      // the socket of the back end needed does not answer
    kExitBadFile = 11,       // a file named on the command line cannot be read or parsed
    kExitImportRefused = 12, // the import check found faults: nothing was written
    kExitMappingFaults = 13, // check-mappings found something
    kExitCorrected = 14,     // a mapped integer outside its range: the nearest allowed was written
    kExitChangeSetMapped = 15,  // VANTREL_ERR_CHANGESET_MAPPED: no longer given
    kExitChangeSetPending = 16, // VANTREL_ERR_CHANGESET_PENDING: another user's commit is pending
    kExitChangeSetUndo = 17,    // VANTREL_ERR_CHANGESET_UNDO: mapped writes not taken back yet
    kExitChangeSetFallback = 18 // VANTREL_ERR_CHANGESET_FALLBACK: a daemon without change sets
};

// What a name in a message stands for; it chooses the words for "not found".
enum class Subject { Parameter, Option, Group, Create };

struct ErrorRow {
    int code; // library error code (<vantrel/common.h>); 1 for the client's own statuses
    int exit_status;
    const char* meaning; // as it appears in messages and in --help
};

// Every row, in exit-status order (for --help and the manual).
const ErrorRow* error_table(size_t* count);

int exit_status_for(int code);
// "no such parameter: root.Foo.Bar", "access refused: root.A", ...
std::string error_message(int code, Subject subject, std::string_view name);

} // namespace vtc
