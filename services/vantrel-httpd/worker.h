// vantrel-httpd's root workers. Each worker is a process of its own that reads requests from
// the front over a socket pair (frames.h), runs them through the library as the logged-in
// user (that user's uid and gid in Options, which vantreld honours from root only) and answers
// with the HTTP status and body. Several of them run side by side: the library serialises a
// process's legacy traffic and holds its registry lock across a cache request, so one slow
// back end holds up only the worker that asked it.
//
// Requests (the first field names the operation; uid and gid are decimal):
//   login USER PASSWORD                -> 200 UID GID | 401
//   get UID GID NAME                   -> STATUS BODY ETAG
//   put UID GID NAME VALUE             -> STATUS BODY
//   changeset UID GID FLAGS SECONDS ETAG ENTRY...   ENTRY: s NAME VALUE | c GROUP TEMPLATE
//                                      INSTANCE | d NAME          -> STATUS BODY
//   confirm|cancel UID GID ID          -> STATUS BODY
//   schema UID GID NAME                -> STATUS BODY
#pragma once

#include "frames.h"

#include <string>

namespace vt::httpd {

struct WorkerConfig {
    std::string pam_service = "vantrel-httpd";
    std::string pam_confdir; // empty: the system's (/etc/pam.d)
};

// Serves requests on fd until the front closes it; returns the process's exit status.
int worker_main(int fd, const WorkerConfig& config);

// One request, as a worker answers it (also what the tests and the fuzz target drive).
Message worker_handle(const Message& request, const WorkerConfig& config);

// The watch position of both back ends as text: "E:S,E:S" (legacy, then cache; 0:0 where a
// back end has given none), as ETag and as event id.
std::string position_text(const uint64_t epoch[2], const uint64_t seq[2]);
// Reads that text back; false when it is not one.
bool parse_position(std::string_view text, uint64_t epoch[2], uint64_t seq[2]);

} // namespace vt::httpd
