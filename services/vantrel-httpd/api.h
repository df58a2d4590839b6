// The HTTP API's requests as the front reads them: which call a method and path name, and the
// JSON bodies of the calls that take one, turned into the worker's messages (worker.h). Nothing
// here calls the library or holds state, so the fuzz target drives it whole.
#pragma once

#include "frames.h"

#include <string>
#include <string_view>

namespace vt::httpd {

inline constexpr std::string_view kApiPrefix = "/api/v1/";
// The largest request body the API takes.
inline constexpr size_t kMaxBody = 256 * 1024;

enum class Call {
    Login,
    Logout,
    GetValues,
    PutValue,
    PostChangeSet,
    Confirm,
    Cancel,
    Schema,
    Events,
    Static,
    NotFound,
    BadMethod,
};

struct Route {
    Call call = Call::NotFound;
    std::string target; // the name or prefix, the change set's id, or the static file's path
};

// The call of method and path (the path as decoded, without its query).
Route route(std::string_view method, std::string_view path);

// A parameter name or prefix as the API takes it: printable ASCII without spaces, at most 2000
// bytes.
bool valid_name(std::string_view name);
// A static file's path below the page directory: no "..", no hidden files, no backslash.
bool valid_static_path(std::string_view path);

// Bodies. Each returns false and an error text when the body is not what the call takes.
bool parse_login(std::string_view body, std::string& user, std::string& password,
                 std::string& error);
bool parse_put(std::string_view body, std::string& value, std::string& error);
// The entries of a change set as the worker's fields (ENTRY... of worker.h), the confirm flag
// and seconds.
bool parse_changeset(std::string_view body, Message& entries, bool& confirmed, unsigned& seconds,
                     std::string& error);

} // namespace vt::httpd
