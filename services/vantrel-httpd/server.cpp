// The front (server.h). Every call but the login needs "Authorization: Bearer <token>"; no
// cookie is ever read or set, so a page of another site cannot make a browser act for its user.
// The one exception is the event stream, which an EventSource opens without headers: it may
// carry the token as ?access_token=. Cross-origin requests are answered only for the origin given
// with --cors-origin, and never with credentials.
#include "server.h"

#include "api.h"
#include "daemon_log.h"
#include "events.h"
#include "worker.h"

#include "common/json.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vt::httpd {

using vt::daemon::logmsg;
using vt::tools::JsonWriter;

namespace {

// The send buffer of an event stream's socket.
constexpr int kStreamSocketBuffer = 64 * 1024;

// Who made a confirmed commit that still awaits its confirmation, and until when this server
// remembers it. Front::Impl keeps these by change set id.
struct Pending {
    unsigned uid;
    std::chrono::steady_clock::time_point deadline;
};

// The state of one request while its body arrives.
struct RequestState {
    // Grows as on_request receives pieces of the body; on_completed wipes it.
    std::string body;
    // Once set it stays set, and the request is answered with 413 after its last piece has been
    // read.
    bool too_large = false;
};

// One file ending and the Content-Type sent for it.
struct MimeRow {
    const char* suffix;
    const char* type;
};
constexpr MimeRow kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
};

// Compares the end of the path with each row in turn: for "app.js" and ".js" it looks at 3
// characters from position 3. The comparison minds case, so "A.PNG" becomes
// application/octet-stream. Answers carry nosniff, so a browser goes by this type and a new kind
// of file in the page needs a row.
const char* mime_type(const std::string& path)
{
    for (const auto& row : kMimeTypes) {
        const size_t n = strlen(row.suffix);
        if (path.size() >= n && path.compare(path.size() - n, n, row.suffix) == 0)
            return row.type;
    }
    return "application/octet-stream";
}

// The one shape of this server's own errors: {"error":{"code":...,"message":...}}, with "name"
// added when it is not empty.
std::string error_json(std::string_view code, std::string_view message, std::string_view name = {})
{
    JsonWriter w(false);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.member("code", code);
    w.member("message", message);
    if (!name.empty())
        w.member("name", name);
    w.end_object();
    w.end_object();
    return w.str();
}

// The peer's numeric address without its port, so a client's connections share one count in the
// login brake. An unknown address gives "?", and such clients share a count too. Behind a proxy
// this is the proxy's address.
std::string client_address(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
    return text;
}

// A missing header and an empty one both come back as "".
std::string header(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

} // namespace

// What the connection threads share. config is a copy, but pool, sessions, brake and events belong
// to the caller and must outlive the Front. pending is read and changed by several threads and
// needs pending_mutex.
struct Front::Impl {
    FrontConfig config;
    WorkerPool& pool;
    Sessions& sessions;
    LoginBrake& brake;
    EventHub* events;
    MHD_Daemon* daemon = nullptr;
    std::mutex pending_mutex;
    std::map<uint64_t, Pending> pending; // confirmed commits made through this server

    Impl(const FrontConfig& c, WorkerPool& p, Sessions& s, LoginBrake& b, EventHub* e)
        : config(c), pool(p), sessions(s), brake(b), events(e)
    {
    }

    // ---- answers

    void common_headers(MHD_Response* r, MHD_Connection* c, bool api)
    {
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
        if (api)
            MHD_add_response_header(r, "Cache-Control", "no-store");
        if (!config.cors_origin.empty()) {
            // Sent even when the origin does not match, since the answer depends on it: a cache
            // must not hand one origin's answer to another.
            MHD_add_response_header(r, "Vary", "Origin");
            if (header(c, "Origin") == config.cors_origin)
                MHD_add_response_header(r, "Access-Control-Allow-Origin",
                                        config.cors_origin.c_str());
        }
    }

    MHD_Result send(MHD_Connection* c, unsigned status, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& extra = {})
    {
        // MUST_COPY because body is often a temporary, gone before libmicrohttpd has sent it.
        MHD_Response* r = MHD_create_response_from_buffer(
            body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, "Content-Type", "application/json");
        common_headers(r, c, true);
        for (const auto& [k, v] : extra)
            MHD_add_response_header(r, k.c_str(), v.c_str());
        const MHD_Result ok = MHD_queue_response(c, status, r);
        // Gives up this function's reference; a queued response keeps one of its own until it has
        // been sent.
        MHD_destroy_response(r);
        return ok;
    }

    // HTTP wants a 401 to name the scheme to log in with, so the header is added here for all
    // callers.
    MHD_Result send_error(MHD_Connection* c, unsigned status, std::string_view code,
                          std::string_view message, std::string_view name = {})
    {
        std::vector<std::pair<std::string, std::string>> extra;
        if (status == 401)
            extra.emplace_back("WWW-Authenticate", "Bearer");
        return send(c, status, error_json(code, message, name), extra);
    }

    // Turns a worker's answer into the HTTP answer: field 0 is the status as text, field 1 the
    // JSON body. No answer becomes 504 and one with fewer than two fields 502.
    MHD_Result send_worker(MHD_Connection* c, const std::optional<Message>& answer,
                           const std::vector<std::pair<std::string, std::string>>& extra = {})
    {
        if (!answer)
            return send_error(c, 504, "timeout", "the request was not answered in time");
        if (answer->size() < 2)
            return send_error(c, 502, "failed", "request failed");
        const unsigned status = static_cast<unsigned>(std::atoi((*answer)[0].c_str()));
        // atoi gives 0 for text that is no number; like other values outside 200 to 599, that is
        // sent as 502.
        return send(c, status >= 200 && status < 600 ? status : 502, (*answer)[1], extra);
    }

    // ---- calls

    std::optional<Session> authorised(MHD_Connection* c, bool query_token)
    {
        const std::string auth = header(c, "Authorization");
        constexpr std::string_view kBearer = "Bearer ";
        // A Bearer header decides alone: if its token is not valid, the query's token is not
        // tried. "Bearer " with nothing after it is 7 characters, not more, and counts as no
        // header.
        if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0)
            return sessions.use(auth.substr(kBearer.size()));
        if (query_token)
            if (const char* t =
                    MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "access_token"))
                return sessions.use(t);
        return std::nullopt;
    }

    // Asks the brake first, so a blocked address costs no worker, then has a worker check the
    // password and opens a session. It may hold its connection's thread for the pool's bound and
    // then for the brake's delay.
    MHD_Result login(MHD_Connection* c, const std::string& body)
    {
        const std::string address = client_address(c);
        if (const unsigned wait = brake.blocked_for(address)) {
            logmsg(LOG_NOTICE, "Logins from %s refused for %u s after repeated failures",
                   address.c_str(), wait);
            return send(c, 429, error_json("rate-limited", "too many failed logins"),
                        {{"Retry-After", std::to_string(wait)}});
        }
        std::string user, password, error;
        if (!parse_login(body, user, password, error)) {
            // explicit_bzero, because a compiler may drop a plain memset on a string that is not
            // read again.
            explicit_bzero(password.data(), password.size());
            return send_error(c, 400, "bad-request", error);
        }
        Message request{"login", user, password};
        explicit_bzero(password.data(), password.size());
        const auto answer = pool.call(request);
        for (auto& f : request)
            explicit_bzero(f.data(), f.size());
        // A login that got no answer says nothing about the password, so it is not counted as a
        // failure.
        if (!answer)
            return send_error(c, 504, "timeout", "the login was not answered in time");
        // A good answer is "200", uid and gid. Anything else counts against the address.
        if (answer->size() != 3 || (*answer)[0] != "200") {
            const auto hold = brake.failed(address);
            logmsg(LOG_NOTICE, "Failed login for user %s from %s", user.c_str(), address.c_str());
            // The failure is counted before the sleep, so other attempts from this address meet
            // the new count meanwhile. The sleep delays this connection alone, as each has its own
            // thread.
            if (hold.count() > 0)
                std::this_thread::sleep_for(hold);
            // One text for a wrong name and a wrong password, so the answer does not tell which
            // names exist.
            return send_error(c, 401, "unauthorized", "no such user name or password");
        }
        brake.succeeded(address);
        Session s{user, static_cast<unsigned>(std::stoul((*answer)[1])),
                  static_cast<unsigned>(std::stoul((*answer)[2]))};
        const std::string token = sessions.open(s);
        if (token.empty())
            return send_error(c, 503, "failed", "no session could be made");
        logmsg(LOG_INFO, "Login of user %s (uid %u) from %s", user.c_str(), s.uid, address.c_str());
        JsonWriter w(false);
        w.begin_object();
        w.member("token", token);
        w.key("expires_in");
        w.number(sessions.idle_seconds());
        w.member("user", user);
        w.key("uid");
        w.number(s.uid);
        w.end_object();
        return send(c, 200, w.str());
    }

    // Requests made for a logged-in user begin with the operation, uid and gid, then the call's
    // own fields: a get for uid 1000 and gid 100 is {"get", "1000", "100", target}.
    Message as_user(const char* op, const Session& s, std::initializer_list<std::string> rest)
    {
        Message m{op, std::to_string(s.uid), std::to_string(s.gid)};
        m.insert(m.end(), rest);
        return m;
    }

    // Checks the body and the position here, so a malformed request uses no worker. Only confirmed
    // change sets touch pending; an ordinary one is passed on and its answer returned.
    MHD_Result changeset(MHD_Connection* c, const Session& s, const std::string& body)
    {
        Message entries;
        bool confirmed = false;
        unsigned seconds = 0;
        std::string error;
        if (!parse_changeset(body, entries, confirmed, seconds, error))
            return send_error(c, 400, "bad-request", error);
        std::string if_match = header(c, "If-Match");
        if (!if_match.empty()) {
            uint64_t e[2], q[2];
            // Only the form is checked and e and q are then dropped; the header's text itself goes
            // on to the worker.
            if (!parse_position(if_match, e, q))
                return send_error(c, 412, "conflict", "If-Match is not a position of this server");
        }
        if (confirmed) {
            // Every commit through this server reaches vantreld as root: which user's confirmed
            // commit is pending is known here, and another user's blocks a new one.
            std::lock_guard lock(pending_mutex);
            // Entries past their deadline would otherwise go on blocking other users. The user's
            // own entries do not block.
            expire_pending();
            for (const auto& [id, p] : pending)
                if (p.uid != s.uid)
                    return send_error(c, 409, "pending",
                                      "another user's confirmed commit is pending");
        }
        // The fixed fields come before the entries, whose number varies. An absent If-Match goes
        // along as an empty field, so the places do not shift.
        Message m =
            as_user("changeset", s, {confirmed ? "1" : "0", std::to_string(seconds), if_match});
        m.insert(m.end(), entries.begin(), entries.end());
        const auto answer = pool.call(m);
        if (answer && answer->size() >= 2 && (*answer)[0] == "200" && confirmed) {
            vt::tools::JsonValue doc;
            std::string perr;
            if (vt::tools::parse_json((*answer)[1], doc, perr) && doc.find("id")) {
                // The id is hexadecimal text in the answer and a number in the map, so the same id
                // written with or without leading zeros finds the same entry.
                const uint64_t id = std::stoull(doc.find("id")->text, nullptr, 16);
                // 0 means the request named no window of its own; the entry then lasts 90 seconds
                // here.
                const unsigned window = seconds ? seconds : 90;
                std::lock_guard lock(pending_mutex);
                pending[id] =
                    Pending{s.uid, std::chrono::steady_clock::now() + std::chrono::seconds(window)};
            }
        }
        return send_worker(c, answer);
    }

    // The caller holds pending_mutex. erase returns the next iterator, which keeps the loop valid
    // while entries go.
    void expire_pending()
    {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = pending.begin(); it != pending.end();)
            it = it->second.deadline <= now ? pending.erase(it) : std::next(it);
    }

    // Lets only the user who made a confirmed change set settle it. An id that is unknown or past
    // its deadline gives 404, another user's gives 403, and neither reaches a worker.
    MHD_Result confirm_or_cancel(MHD_Connection* c, const Session& s, const std::string& id_text,
                                 bool confirm)
    {
        const uint64_t id = std::stoull(id_text, nullptr, 16);
        {
            std::lock_guard lock(pending_mutex);
            expire_pending();
            auto it = pending.find(id);
            if (it == pending.end())
                return send_error(c, 404, "not-found", "no such pending change set");
            if (it->second.uid != s.uid)
                return send_error(c, 403, "access", "the change set is another user's");
        }
        // 16 digits and the terminator. The id goes on with leading zeros whatever form it came
        // in: "1f" becomes "000000000000001f".
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
        const auto answer = pool.call(as_user(confirm ? "confirm" : "cancel", s, {hex}));
        // 200 settled it and 404 means there is nothing left to settle, so both forget the entry.
        // After another answer, or none, it stays and the user may try again until the deadline.
        if (answer && !answer->empty() && ((*answer)[0] == "200" || (*answer)[0] == "404")) {
            std::lock_guard lock(pending_mutex);
            pending.erase(id);
        }
        return send_worker(c, answer);
    }

    MHD_Result static_file(MHD_Connection* c, const std::string& path)
    {
        const std::string full = config.www + "/" + path;
        // O_NOFOLLOW refuses a symbolic link as the last part of the path; links among the
        // directories before it are still followed.
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        // The check is made on the open descriptor, so the file checked is the file sent. A
        // directory also opens for reading and is turned away here.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return send_error(c, 404, "not-found", "no such file");
        }
        // On success the response owns fd and closes it when destroyed; only the failure path
        // below closes it by hand.
        MHD_Response* r = MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd);
        if (!r) {
            ::close(fd);
            return MHD_NO;
        }
        MHD_add_response_header(r, "Content-Type", mime_type(path));
        MHD_add_response_header(r, "Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self'; form-action 'none'; "
                                "base-uri 'none'; frame-ancestors 'none'");
        // A browser may keep the file but has to ask again before using it, so a changed page
        // shows at the next load.
        MHD_add_response_header(r, "Cache-Control", "no-cache");
        common_headers(r, c, false);
        const MHD_Result ok = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return ok;
    }

    // Answers a browser's question before a cross-origin call. It carries no token, so dispatch
    // comes here before it looks for one.
    MHD_Result preflight(MHD_Connection* c)
    {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r)
            return MHD_NO;
        common_headers(r, c, true);
        const bool allowed =
            !config.cors_origin.empty() && header(c, "Origin") == config.cors_origin;
        if (allowed) {
            MHD_add_response_header(r, "Access-Control-Allow-Methods", "GET, PUT, POST");
            // A request header that a call starts to read has to be added here, or browsers will
            // not send it from the other origin.
            MHD_add_response_header(r, "Access-Control-Allow-Headers",
                                    "Authorization, Content-Type, If-Match, Last-Event-ID");
            MHD_add_response_header(r, "Access-Control-Expose-Headers", "ETag, Retry-After");
            MHD_add_response_header(r, "Access-Control-Max-Age", "600");
        }
        const MHD_Result ok = MHD_queue_response(c, allowed ? 204 : 403, r);
        MHD_destroy_response(r);
        return ok;
    }

    MHD_Result dispatch(MHD_Connection* c, const char* url, const char* method,
                        const std::string& body)
    {
        // The order sets who needs a token: preflight, static files and the login are answered
        // before the check, so that a browser can load the page and log in. A new call is handled
        // in the second switch, after it.
        if (strcmp(method, "OPTIONS") == 0)
            return preflight(c);
        const Route rt = route(method, url);
        switch (rt.call) {
        case Call::NotFound:
            return send_error(c, 404, "not-found", "no such resource");
        case Call::BadMethod:
            return send_error(c, 405, "method", "method not allowed here");
        case Call::Static:
            return static_file(c, rt.target);
        case Call::Login:
            return login(c, body);
        default:
            break;
        }
        const auto s = authorised(c, rt.call == Call::Events);
        if (!s)
            return send_error(c, 401, "unauthorized", "log in first: no valid bearer token");
        switch (rt.call) {
        case Call::Logout: {
            const std::string auth = header(c, "Authorization");
            // 7 is the length of "Bearer ". The header surely starts with it, because authorised
            // accepts no query token for this call.
            sessions.close(auth.substr(7));
            return send(c, 200, "{}\n");
        }
        case Call::GetValues: {
            const auto answer = pool.call(as_user("get", *s, {rt.target}));
            std::vector<std::pair<std::string, std::string>> extra;
            // The third field, where a worker sends one, becomes the ETag; HTTP wants the value in
            // quotes.
            if (answer && answer->size() >= 3)
                extra.emplace_back("ETag", "\"" + (*answer)[2] + "\"");
            return send_worker(c, answer, extra);
        }
        case Call::PutValue: {
            std::string value, error;
            if (!parse_put(body, value, error))
                return send_error(c, 400, "bad-request", error);
            return send_worker(c, pool.call(as_user("put", *s, {rt.target, value})));
        }
        case Call::PostChangeSet:
            return changeset(c, *s, body);
        case Call::Confirm:
        case Call::Cancel:
            return confirm_or_cancel(c, *s, rt.target, rt.call == Call::Confirm);
        case Call::Schema:
            return send_worker(c, pool.call(as_user("schema", *s, {rt.target})));
        case Call::Events:
            return event_stream(c, *s);
        default:
            return send_error(c, 404, "not-found", "no such resource");
        }
    }

    MHD_Result event_stream(MHD_Connection* c, const Session& s)
    {
        if (!events)
            return send_error(c, 503, "failed", "event streams are not served");
        std::vector<std::string> prefixes;
        // Walks through the arguments, as a lookup by name would give just one: ?prefix=a&prefix=b
        // collects both. A bare ?prefix has no value and is passed over. The lambda captures
        // nothing, because it has to convert to a C function pointer.
        MHD_get_connection_values(
            c, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                if (key && value && strcmp(key, "prefix") == 0)
                    static_cast<std::vector<std::string>*>(cls)->push_back(value);
                return MHD_YES;
            },
            &prefixes);
        if (prefixes.empty())
            prefixes.push_back("root");
        if (prefixes.size() > 64)
            return send_error(c, 400, "bad-request", "at most 64 prefixes");
        for (const auto& p : prefixes)
            if (!valid_name(p))
                return send_error(c, 400, "bad-request", "not a parameter name: " + p);
        std::string resume = header(c, "Last-Event-ID");
        uint64_t e[2], q[2];
        // A position that cannot be read is dropped and the stream opened without one. An
        // EventSource gives up for good on an error status, so refusing would leave the page
        // without events.
        if (!resume.empty() && !parse_position(resume, e, q))
            resume.clear();
        auto stream = events->open(s.uid, s.gid, prefixes, resume);
        if (!stream)
            return send_error(c, 503, "failed", "too many event streams");
        // The callbacks receive a plain pointer, so a shared_ptr on the heap keeps the stream
        // alive for as long as the response exists. The second lambda deletes it when
        // libmicrohttpd frees the response.
        auto* holder = new std::shared_ptr<EventStream>(stream);
        MHD_Response* r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024,
            [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
                auto& st = *static_cast<std::shared_ptr<EventStream>*>(cls);
                const size_t n = st->take(buf, max);
                // take returns 0 at the end of the stream. libmicrohttpd reads a 0 as nothing yet
                // and would ask again, so the end needs its own code.
                if (n == 0)
                    return MHD_CONTENT_READER_END_OF_STREAM;
                return static_cast<ssize_t>(n);
            },
            holder,
            [](void* cls) {
                auto* st = static_cast<std::shared_ptr<EventStream>*>(cls);
                (*st)->hub_close();
                delete st;
            });
        if (!r) {
            // Without a response the freeing lambda does not run, so its two steps are done here.
            stream->hub_close();
            delete holder;
            return MHD_NO;
        }
        // The kernel's send queue of a stream is bounded too: left to grow, a client that does
        // not read would hold megabytes there before the stream's own buffer saw any of it.
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            // Linux doubles the value it is given, so 65536 allows about 128 KiB, unless the
            // system's limit is lower.
            const int sndbuf = kStreamSocketBuffer;
            setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        }
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        MHD_add_response_header(r, "Cache-Control", "no-store");
        // A reverse proxy that knows this header passes events on as they come instead of
        // collecting them.
        MHD_add_response_header(r, "X-Accel-Buffering", "no");
        common_headers(r, c, true);
        const MHD_Result ok = MHD_queue_response(c, 200, r);
        // If queueing failed, this drops the last reference and the freeing lambda closes the
        // stream.
        MHD_destroy_response(r);
        return ok;
    }
};

// libmicrohttpd calls this several times for one request: first with the headers, when just the
// state is made, then once for each piece of the body, and at last with no data, when the request
// is answered.
static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char* upload, size_t* upload_size, void** con_cls)
{
    auto* self = static_cast<Front::Impl*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (!state) {
        *con_cls = new RequestState;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        // The length is checked before the piece is added, so body does not grow past kMaxBody.
        // The rest is still read and thrown away, because an answer cannot be queued in the middle
        // of an upload.
        if (state->body.size() + *upload_size > kMaxBody)
            state->too_large = true;
        else
            state->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (state->too_large)
        return self->send_error(c, 413, "too-large", "the request body is too large");
    return self->dispatch(c, url, method, state->body);
}

// Runs when a request ends, whether it was answered or broken off. A login's body holds the
// password, so the text is wiped before it is freed.
static void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state)
        explicit_bzero(state->body.data(), state->body.size());
    delete state;
    *con_cls = nullptr;
}

static void on_mhd_error(void*, const char* fmt, va_list ap)
{
    // Longer messages are cut to 511 characters.
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    logmsg(LOG_WARNING, "HTTP: %s", text);
}

Front::Front(const FrontConfig& config, WorkerPool& pool, Sessions& sessions, LoginBrake& brake,
             EventHub* events)
    : impl_(std::make_unique<Impl>(config, pool, sessions, brake, events))
{
}

Front::~Front()
{
    stop();
}

// Starts serving on a socket that already listens; false after logging why. The handlers rely on a
// thread per connection, since they may block in pool.call, in the login's delay or in a stream's
// take.
bool Front::start(int listen_fd)
{
    unsigned flags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    const bool tls = !impl_->config.tls_cert.empty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            logmsg(LOG_ERR, "This libmicrohttpd was built without TLS");
            return false;
        }
        flags |= MHD_USE_TLS;
    }
    // The logger comes first so that errors in the options after it are logged through it. The 0
    // for connections per address means no limit, and the timeout is in seconds.
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&on_mhd_error), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(impl_->config.max_connections),
         nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, 0, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(impl_->config.connection_timeout_s),
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 64 * 1024, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), nullptr},
    };
    if (tls) {
        // libmicrohttpd gets pointers into impl_->config, which lives as long as the daemon.
        opts.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl_->config.tls_cert.c_str())});
        opts.push_back(
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl_->config.tls_key.c_str())});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    // Port 0 is not used, because the listening socket is given as an option. impl_ comes back as
    // cls in on_request. The array has an end mark of its own besides the argument list's.
    impl_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, impl_.get(),
                                     MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (!impl_->daemon) {
        logmsg(LOG_ERR, "The HTTP server could not be started");
        return false;
    }
    return true;
}

// MHD_stop_daemon waits for the connection threads, so no handler uses the pool or the sessions
// afterwards. Clearing daemon lets the destructor call this again after main has.
void Front::stop()
{
    if (impl_ && impl_->daemon) {
        MHD_stop_daemon(impl_->daemon);
        impl_->daemon = nullptr;
    }
}

} // namespace vt::httpd
