// vantrel-httpd's reading of a request from the network, as the unprivileged front reads it:
// the routing of a method and path, the JSON bodies of the login, the write and the change
// set, the watch position of an If-Match or Last-Event-ID, and the framing of the messages the
// front and the root workers exchange.
//
// Input: byte 0 selects what the rest is (modulo 6): 0 a method, a newline, and a path; 1 a
// login body; 2 a write body; 3 a change set body; 4 a position; 5 worker messages.
//
// Findings beyond crashes: a route to a file or a name that the checks would refuse; an
// accepted change set whose entries are not whole (s NAME VALUE, c GROUP TEMPLATE INSTANCE,
// d NAME) or name what valid_name refuses, or whose window is past the longest; an accepted
// position that does not write back to the same text; a decoded message that does not encode
// back to the bytes it used.
#include "api.h"
#include "frames.h"
#include "worker.h"

#include <vantrel/changeset.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vt::httpd;

static void check(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0: {
        const size_t nl = in.find('\n');
        const std::string_view method = nl == std::string_view::npos ? "GET" : in.substr(0, nl);
        const std::string_view path = nl == std::string_view::npos ? in : in.substr(nl + 1);
        const Route r = route(method, path);
        if (r.call == Call::Static)
            check(valid_static_path(r.target));
        if (r.call == Call::GetValues || r.call == Call::PutValue || r.call == Call::Schema)
            check(valid_name(r.target));
        if (r.call == Call::Confirm || r.call == Call::Cancel)
            check(!r.target.empty() && r.target.size() <= 16);
        break;
    }
    case 1: {
        std::string user, password, error;
        if (parse_login(in, user, password, error))
            check(!user.empty() && user.find('\0') == std::string::npos);
        else
            check(!error.empty());
        break;
    }
    case 2: {
        std::string value, error;
        if (parse_put(in, value, error))
            check(value.find('\0') == std::string::npos);
        else
            check(!error.empty());
        break;
    }
    case 3: {
        Message entries;
        bool confirmed = false;
        unsigned seconds = 0;
        std::string error;
        if (!parse_changeset(in, entries, confirmed, seconds, error)) {
            check(!error.empty());
            break;
        }
        check(!entries.empty() && seconds <= VANTREL_CHANGESET_CONFIRM_MAX);
        for (size_t i = 0; i < entries.size();) {
            const std::string& kind = entries[i];
            const size_t fields = kind == "s" ? 3 : kind == "c" ? 4 : kind == "d" ? 2 : 0;
            check(fields != 0 && i + fields <= entries.size());
            check(valid_name(entries[i + 1]));
            i += fields;
        }
        break;
    }
    case 4: {
        uint64_t epoch[2], seq[2];
        if (parse_position(in, epoch, seq)) {
            std::string_view bare = in;
            if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
                bare = bare.substr(1, bare.size() - 2);
            // Leading zeros or a sign are refused, so the text is the only one of its numbers.
            check(position_text(epoch, seq) == bare);
        }
        break;
    }
    case 5: {
        std::string_view rest = in;
        for (;;) {
            Message m;
            size_t used = 0;
            if (decode_message(rest, m, &used) != 1)
                break;
            check(encode_message(m) == rest.substr(0, used));
            rest.remove_prefix(used);
        }
        break;
    }
    }
    return 0;
}
