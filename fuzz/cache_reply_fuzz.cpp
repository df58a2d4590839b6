// Arbitrary bytes as what the configuration cache service answers: the cache client's requests
// run one after another on an in-process socket pair, and before each request the next piece of
// the input is queued as the service's answer. Input: one byte choosing the first request (the
// requests then follow round-robin), then pieces, each a 16-bit little-endian length and that
// many bytes (the last piece may be cut short). A request gets the next piece, and more while
// what is queued is not yet a whole message; when the pieces run out the service hangs up.
//
// Besides crashes, sanitizer reports and leaks, two things are findings: the client reading past
// the message it was due (the bytes left on the socket are checked after every exchange), and a
// connection kept or dropped against what the framing says. The expected reading follows the
// client's documented framing: pieces of at most 4096 bytes until the 4-byte length has
// arrived, a message shorter than its length field or overtaken by the first piece is an error,
// then exactly the rest of the message; any framing error drops the connection, an answer that
// is well framed but not understood does not.
//
// The service's side never blocks: the client reads only once its request runs, on this same
// thread, so a blocking send into a full socket would wait for ever (and the run's time limit
// would end it as a deadly signal). A round's pieces go out as one non-blocking send (the
// client reads across piece boundaries either way, all being queued before it reads); an
// input whose bytes do not fit into the socket is set aside as uninteresting.
#include "cache/valstash_internal.h"

#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The mapping model the requests are made for: properties of the four types in a static group,
// entries and the group methods of a dynamic group.
struct Model {
    MappingData* data = nullptr;
    Property* p_int = nullptr;
    Property* p_str = nullptr;
    Property* p_bool = nullptr;
    Property* p_utf8 = nullptr;
    Mapping* m_int = nullptr; // the mapping of p_int, with an integer "type" option
    Mapping* e_int = nullptr;
    Mapping* e_str = nullptr;
    Mapping* e_bool = nullptr;
    Node* dyn = nullptr;
    Method* sync = nullptr;
} model;

bool verbose = false; // FUZZ_VERBOSE=1: GLib's messages and each request's outcome on stderr

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

Node* add_node(Node* parent, const char* name)
{
    Node* n = node_new(name, parent);
    node_set_children(parent, g_slist_prepend(node_get_children(parent), n));
    return n;
}

Mapping* add_mapping(Node* node, const char* name, ValueType* type, const char* type_option)
{
    Mapping* m = mapping_new(node, name, nullptr);
    mapping_set_type(m, type);
    if (type_option) {
        auto* o = g_new(Option, 1);
        o->name = strcache_dup("type");
        o->value = strcache_dup(type_option);
        mapping_set_legacy_options(m, g_slist_prepend(mapping_get_legacy_options(m), o));
    }
    node_set_mappings(node, g_slist_prepend(node_get_mappings(node), m));
    return m;
}

Property* add_property(Node* node, const char* name, ValueType* type, const char* type_option,
                       Mapping** mapping = nullptr)
{
    Mapping* m = add_mapping(node, name, type, type_option);
    Property* p = property_new(type, "com.example.Svc", "/com/example/Svc", "com.example.If", name);
    mapping_set_property(m, p);
    if (mapping)
        *mapping = m;
    return p;
}

void build_model()
{
    Node* root = node_new("root", nullptr);
    model.data = mappingdata_new(root);
    Node* group = add_node(root, "Network");
    model.p_int = add_property(group, "Port", int_type_new(), "int:min=1,max=65535", &model.m_int);
    model.p_str = add_property(group, "HostName", string_type_new(), nullptr);
    model.p_bool = add_property(group, "Enabled", bool_type_new("yes", "no"), nullptr);
    model.p_utf8 = add_property(group, "FriendlyName", string_utf8_type_new(), nullptr);
    model.dyn = add_node(root, "Image");
    node_set_list_method(model.dyn,
                         method_new("com.example.Img", "/img", "com.example.Img", "List"));
    node_set_get_method(model.dyn, method_new("com.example.Img", "/img", "com.example.Img", "Get"));
    node_set_set_method(model.dyn, method_new("com.example.Img", "/img", "com.example.Img", "Set"));
    node_set_create_method(model.dyn, method_new("com.example.Img", "/img", nullptr, nullptr));
    node_set_delete_method(model.dyn, method_new("com.example.Img", "/img", nullptr, nullptr));
    model.sync = method_new("com.example.Store", "/store", "com.example.Store", "Save");
    node_set_sync_method(model.dyn, model.sync);
    model.e_int = add_mapping(model.dyn, "Rotation", int_type_new(), "int:range=0,90,180,270");
    model.e_str = add_mapping(model.dyn, "Name", string_type_new(), nullptr);
    model.e_bool = add_mapping(model.dyn, "Enabled", bool_type_new("on", "off"), nullptr);
}

constexpr int kRequests = 14;
constexpr int kMaxRequestsPerInput = 16;

// Runs request i; its result is released.
int run_request(int i, GError** error)
{
    char* text = nullptr;
    int ok = 0;
    switch (i) {
    case 0:
        ok = valstash_get_property(model.p_int, &text, error);
        break;
    case 1:
        ok = valstash_get_property(model.p_str, &text, error);
        break;
    case 2:
        ok = valstash_get_property(model.p_bool, &text, error);
        break;
    case 3:
        ok = valstash_get_property(model.p_utf8, &text, error);
        break;
    case 4:
        ok = valstash_get_dyn_param(model.e_int, 2, &text, error);
        break;
    case 5:
        ok = valstash_get_dyn_param(model.e_str, 0, &text, error);
        break;
    case 6:
        ok = valstash_get_dyn_param(model.e_bool, 1, &text, error);
        break;
    case 7: {
        GSList* list = nullptr;
        ok = valstash_get_dyn_group_list(model.dyn, &list, error);
        g_slist_free(list);
        break;
    }
    case 8: {
        int created = -1;
        ok = valstash_create_dyn_group(model.dyn, -1, &created, error);
        break;
    }
    case 9:
        ok = valstash_delete_dyn_group(model.dyn, 1, error);
        break;
    case 10:
        ok = valstash_set_property(model.m_int, model.p_int, "70000", model.sync, error);
        break;
    case 11:
        ok = valstash_set_property(nullptr, model.p_bool, "no", nullptr, error);
        break;
    case 12:
        ok = valstash_set_dyn_param(model.e_str, 0, "Lobby", error);
        break;
    default:
        ok = valstash_call_syncmethod(error);
        break;
    }
    g_free(text);
    return ok;
}

// What the client's framing makes of the bytes queued for it.
enum class Expect { Blocks, Fails, Message };

Expect expected_read(const std::string& q, bool eof, size_t* consumed)
{
    size_t at = 0;
    size_t have = 0;
    while (have < 4) {
        if (at == q.size())
            return eof ? (*consumed = at, Expect::Fails) : Expect::Blocks;
        const size_t n = std::min(q.size() - at, kValstashReceiveChunk - have);
        at += n;
        have += n;
    }
    const uint32_t total = vt::cache::get_u32(reinterpret_cast<const guint8*>(q.data()));
    if (total < 4 || have > total) {
        *consumed = at;
        return Expect::Fails;
    }
    size_t due = total - have;
    while (due > 0) {
        if (at == q.size())
            return eof ? (*consumed = at, Expect::Fails) : Expect::Blocks;
        const size_t n = std::min(std::min(q.size() - at, due), kValstashReceiveChunk);
        at += n;
        due -= n;
    }
    *consumed = at;
    return Expect::Message;
}

size_t unread(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0)
        abort();
    return static_cast<size_t>(n);
}

// Queues bytes for the client without blocking; false when the socket has no room for them.
bool queue_for_client(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0)
            abort();
        done += size_t(n);
    }
    return true;
}

void drain(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

[[noreturn]] void finding(const char* what, int request)
{
    fprintf(stderr, "finding: request %d: %s\n", request, what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    verbose = getenv("FUZZ_VERBOSE") != nullptr;
    if (!verbose)
        g_log_set_default_handler(drop_message, nullptr);
    build_model();
    valstash_setup_error_quark();
    // A guard against a reading the expectation got wrong: a hang becomes a failed receive,
    // which is then reported.
    valstash_set_reply_timeout_ms(2000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    const int client = fds[0], service = fds[1];
    // The real connection's descriptor blocks; the service's never does.
    GSocket* socket = g_socket_new_from_fd(client, nullptr);
    if (!socket)
        abort();
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) & ~O_NONBLOCK);
    fcntl(service, F_SETFL, fcntl(service, F_GETFL) | O_NONBLOCK);
    valstash_adopt_socket(socket);

    std::string queued; // sent by the service, not yet read by the client
    bool eof = false;
    bool room = true;
    size_t pos = 1;
    int request = data[0] % kRequests;
    for (int round = 0; round < kMaxRequestsPerInput && valstash_socket && room; ++round) {
        // The service's next answer goes out before the request (the client reads it once it
        // has sent), and further pieces while what is queued leaves the client waiting.
        size_t consumed = 0;
        Expect expect = Expect::Blocks;
        bool first = true;
        std::string pieces; // this round's, sent together
        while (first || (expect == Expect::Blocks && pos < size)) {
            first = false;
            if (pos >= size)
                break;
            size_t len = size - pos >= 2 ? size_t(data[pos] | (data[pos + 1] << 8)) : 0;
            pos += 2;
            len = std::min(len, pos < size ? size - pos : 0);
            pieces.append(reinterpret_cast<const char*>(data + pos), len);
            queued.append(reinterpret_cast<const char*>(data + pos), len);
            pos += len;
            expect = expected_read(queued, eof, &consumed);
        }
        if (!queue_for_client(service, pieces)) {
            room = false;
            break;
        }
        expect = expected_read(queued, eof, &consumed);
        if (expect == Expect::Blocks) {
            // Nothing more will come: the service closes its side.
            shutdown(service, SHUT_WR);
            eof = true;
            expect = expected_read(queued, eof, &consumed);
        }
        GError* error = nullptr;
        const int ok = run_request(request, &error);
        const bool sent = unread(service) > 0;
        drain(service);
        if (verbose)
            fprintf(stderr, "request %d: %s%s%s\n", request, ok ? "ok" : "failed",
                    error ? ": " : "", error ? error->message : "");
        if (ok && error)
            finding("success with an error set", request);
        if (!ok && !error)
            finding("failure without an error", request);
        g_clear_error(&error);
        if (!sent) {
            if (!valstash_socket || unread(client) != queued.size())
                finding("a request that sent nothing read or dropped the connection", request);
        } else if (expect == Expect::Fails) {
            if (valstash_socket)
                finding("a framing error kept the connection", request);
        } else {
            if (!valstash_socket)
                finding("a well-framed answer dropped the connection", request);
            queued.erase(0, consumed);
            if (unread(client) != queued.size())
                finding("the client read past its message", request);
        }
        request = (request + 1) % kRequests;
    }
    valstash_close_socket();
    close(service);
    return 0;
}
