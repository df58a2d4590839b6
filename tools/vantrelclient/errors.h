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
    kExitFailed = 1,         // library code -1
    kExitUsage = 2,          // bad usage: nothing was sent
    kExitNotFound = 3,       // -2
    kExitTooSmall = 4,       // -3
    kExitNoTemplate = 5,     // -4
    kExitAccess = 6,         // -5
    kExitTypeRefused = 7,    // -6
    kExitUnchangeable = 8,   // -7
    kExitInstance = 9,       // -8
    kExitNoDaemon = 10,      // the socket of the back end needed does not answer
    kExitBadFile = 11,       // a file named on the command line cannot be read or parsed
    kExitImportRefused = 12, // the import check found faults: nothing was written
    kExitMappingFaults = 13  // check-mappings found something
};

// What a name in a message stands for; it chooses the words for "not found".
enum class Subject { Parameter, Option, Group, Create };

struct ErrorRow {
    int code; // library error code; 1 for the client's own statuses
    int exit_status;
    const char* meaning; // as it appears in messages and in --help
};

// Every row, in exit-status order (for --help and the manual).
const ErrorRow* error_table(size_t* count);

int exit_status_for(int code);
// "no such parameter: root.Foo.Bar", "access refused: root.A", ...
std::string error_message(int code, Subject subject, std::string_view name);

} // namespace vtc
