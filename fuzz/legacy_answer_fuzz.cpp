// Arbitrary bytes as what the legacy parameter daemon answers: the legacy client's tree, string,
// option, create and listing requests run one after another over an in-process socket pair whose
// daemon side holds the input and then hangs up. Input: one byte choosing the first request (the
// requests then follow round-robin), then the daemon's byte stream.
//
// Besides crashes, sanitizer reports and leaks, two things are findings: the client reading more
// or less than the answer frame it was due (the bytes left on the socket are checked after every
// exchange), and a connection kept or dropped against what the framing says. An answer frame is
// a 24-bit little-endian length counting itself and then the status byte and the body; a frame
// shorter than 4 bytes or cut off by the end of the stream is no answer and drops the connection.
//
// The client always connects to its fixed socket path. This program stands in for connect():
// a connect to that path is handed the prepared end of the pair (one connection per input, so
// the client's resend after a failed exchange finds nobody), every other connect is passed on.
#include "legacy/client.h"

#include <vantrel/datarep.h>
#include <vantrel/legacy.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int prepared_fd = -1; // the client's end of this input's connection, until it connects
bool verbose = false; // FUZZ_VERBOSE=1: the client's log and each request's outcome on stderr

void no_pause(unsigned) {}

constexpr int kRequests = 10;
constexpr int kMaxRequestsPerInput = 24;

// Reads each string to its end: a string that does not end inside its block is a sanitizer
// report, a missing one a null dereference.
void read_whole(std::initializer_list<const char*> strings)
{
    static volatile size_t sink;
    for (const char* s : strings)
        sink = sink + std::strlen(s);
}

// Runs request i and releases what it returned; the error code goes back.
int run_request(int i, Options* options, GroupContext* params, GroupContext* children)
{
    int err = 0;
    switch (i) {
    case 0: {
        Data* tree = legacy_cli_getComplexParam("root.Network.HostName", options, &err);
        legacy_drep_recursiveClearData(tree);
        break;
    }
    case 1:
        std::free(legacy_cli_getCustomParam("root.Network.IPAddress", options, &err));
        break;
    case 2:
        g_free(legacy_cli_getCustomParam_utf8("root.Time.NTP.Server", options, &err));
        break;
    case 3: {
        char buf[16];
        legacy_cli_getCustomParamToBuf("root.Brand.Brand", options, &err, buf, sizeof buf);
        break;
    }
    case 4:
        legacy_cli_getParamInGroup(params, options, &err);
        if (err == 0 && !params->atEnd)
            read_whole({params->paramName, params->paramShortName, params->paramExtra});
        break;
    case 5:
        legacy_cli_getChildGroupInGroup(children, options, &err);
        if (err == 0 && !children->atEnd)
            read_whole({children->childName, children->childShortName});
        break;
    case 6: {
        NameValueList* list = legacy_cli_getNameValueList("root.Network", options, &err);
        if (list)
            read_whole({list->cursor});
        legacy_cli_cleanupNameValueList(list);
        break;
    }
    case 7:
        g_free(legacy_cli_getParamOption("root.Network.HostName", "type", options, &err));
        break;
    case 8:
        g_free(legacy_cli_createDynamicGroup("root.Image", "ImageSource", options, &err));
        break;
    default:
        legacy_cli_deleteGroup("root.Image.I1", options, &err);
        break;
    }
    return err;
}

size_t unread(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0)
        abort();
    return static_cast<size_t>(n);
}

void drain(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// The socket pair of this input: the client's end waits in prepared_fd for its connect, the
// daemon's end (returned) has sent the stream and hung up.
int prepare_connection(const uint8_t* stream, size_t n)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    prepared_fd = fds[0];
    if (n > 0 && send(fds[1], stream, n, MSG_NOSIGNAL) != ssize_t(n))
        abort();
    shutdown(fds[1], SHUT_WR);
    return fds[1];
}

[[noreturn]] void finding(const char* what, int request)
{
    fprintf(stderr, "finding: request %d: %s\n", request, what);
    abort();
}

} // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len)
{
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    if (addr && addr->sa_family == AF_UNIX && len > offsetof(sockaddr_un, sun_path) &&
        std::strncmp(un->sun_path, vt::legacy::kSocketPath, sizeof un->sun_path) == 0) {
        if (prepared_fd < 0) {
            errno = ECONNREFUSED;
            return -1;
        }
        if (dup3(prepared_fd, fd, O_CLOEXEC) < 0)
            abort();
        close(prepared_fd);
        prepared_fd = -1;
        return 0;
    }
    return static_cast<int>(syscall(SYS_connect, fd, addr, len));
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    verbose = getenv("FUZZ_VERBOSE") != nullptr;
    // The client logs through the process's system log: kept off the host's log.
    openlog("legacy_answer_fuzz", verbose ? LOG_PERROR : 0, LOG_USER);
    if (!verbose)
        setlogmask(LOG_MASK(LOG_EMERG));
    vt::legacy::testing::set_pause(no_pause);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const int daemon = prepare_connection(data + 1, size - 1);

    Options options;
    legacy_cli_resetOptions(&options);
    int err = 0;
    GroupContext* params = legacy_cli_getParamsInGroup("root.Network", &options, &err);
    GroupContext* children = legacy_cli_getChildGroupsInGroup("root", &options, &err);
    if (!params || !children)
        abort();

    size_t pos = 1; // of the next answer in data
    int request = data[0] % kRequests;
    for (int round = 0; round < kMaxRequestsPerInput; ++round) {
        const int code = run_request(request, &options, params, children);
        const bool sent = unread(daemon) > 0;
        drain(daemon);
        const int fd = vt::legacy::testing::connection_fd();
        if (verbose)
            fprintf(stderr, "request %d: %d%s\n", request, code,
                    fd < 0 ? " (connection dropped)" : "");
        if (!sent)
            finding("a request sent nothing", request);
        // The answer due: whole, and at least its length field and status byte.
        size_t total = 0;
        if (size - pos >= 3)
            total = data[pos] | (data[pos + 1] << 8) | (size_t(data[pos + 2]) << 16);
        const bool whole = total >= 4 && size - pos >= total;
        if (!whole) {
            if (fd >= 0)
                finding("an answer that is no frame kept the connection", request);
            if (code == 0)
                finding("a request without an answer succeeded", request);
            break;
        }
        if (fd < 0)
            finding("a whole answer frame dropped the connection", request);
        pos += total;
        if (unread(fd) != size - pos)
            finding("the client read more or less than its answer frame", request);
        request = (request + 1) % kRequests;
    }
    vt::legacy::testing::drop_connection();
    if (prepared_fd >= 0)
        close(prepared_fd);
    prepared_fd = -1;
    close(daemon);
    legacy_cli_cleanupGroupContext(params);
    legacy_cli_cleanupGroupContext(children);
    return 0;
}
