// vantrel-httpd: the device's parameters over HTTP/JSON (docs/httpd.md).
//
// Started as root, it binds its listening socket, starts the root workers (worker.h) and the
// event process (events.h), each on a socket pair of its own, and then gives up its own
// privileges: the process that parses HTTP, checks tokens and serves the page runs as the
// unprivileged --user, with no capabilities and no way to regain any. A worker or the event
// process that loses the front ends with it (PR_SET_PDEATHSIG).
#include "daemon_log.h"
#include "events.h"
#include "pool.h"
#include "server.h"
#include "worker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <getopt.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using vt::daemon::logmsg;

namespace {

// What the command line asks for, gathered by main before it starts a process. front and worker
// are handed on whole, to Front and to worker_main; the other numbers go to the pool, the
// sessions, the brake and the hub as main builds them. The defaults are written out a second time
// in usage, so a change here needs one there.
struct Config {
    std::string listen = "127.0.0.1:8080";
    vt::httpd::FrontConfig front;
    vt::httpd::WorkerConfig worker;
    unsigned workers = 4;
    std::string user = "nobody";
    // session_idle and login_window count seconds, while the members ending in _ms count
    // milliseconds.
    unsigned session_idle = 300;
    unsigned max_sessions = 256;
    unsigned request_timeout_ms = 10000;
    unsigned login_failures = 5;
    unsigned login_window = 60;
    unsigned max_streams = 128;
    // In bytes: 256 * 1024 is the 262144 that usage shows. The option table stores through
    // unsigned pointers, so main parses this one into a local unsigned and copies it back after
    // the loop.
    size_t stream_buffer = 256 * 1024;
    unsigned keepalive_ms = 15000;
    // Paths of the PEM files. Either both are given or neither is; main refuses one without the
    // other.
    std::string tls_cert_file, tls_key_file;
    bool to_stderr = false;
    int log_level = LOG_INFO;
};

// The same text serves two cases: --help sends it to standard output and ends with status 0, a
// wrong command line sends it to standard error and ends with 2.
void usage(FILE* out)
{
    std::fprintf(
        out, "Usage: vantrel-httpd [OPTION]...\n"
             "Serve the device's parameters over HTTP/JSON, with logins, and its web page.\n"
             "\n"
             "  -l, --listen=ADDR:PORT       address to listen on (default 127.0.0.1:8080;\n"
             "                               [::1]:8080 for IPv6)\n"
             "  -w, --www=DIR                the web page's files (default "
             "/usr/share/vantrel-httpd/www)\n"
             "  -n, --workers=N              root worker processes (default 4)\n"
             "  -u, --user=NAME              user the HTTP side runs as (default nobody)\n"
             "      --cors-origin=ORIGIN     the one origin allowed cross-origin requests\n"
             "                               (default: none)\n"
             "      --tls-cert=FILE          PEM certificate: serve HTTPS\n"
             "      --tls-key=FILE           PEM private key of the certificate\n"
             "      --session-idle=SECS      a session ends after this long unused (default 300)\n"
             "      --max-sessions=N         sessions kept at once (default 256)\n"
             "      --request-timeout=MS     bound on each request's time (default 10000)\n"
             "      --login-failures=N       bad logins from one address before 429 (default 5)\n"
             "      --login-window=SECS      how long bad logins count (default 60)\n"
             "      --max-streams=N          event streams at once (default 128)\n"
             "      --stream-buffer=BYTES    a stream's unsent text past which its watch is\n"
             "                               no longer read (default 262144)\n"
             "      --keepalive=MS           a comment on a quiet event stream this often\n"
             "                               (default 15000)\n"
             "      --max-connections=N      HTTP connections at once (default 128)\n"
             "      --pam-service=NAME       PAM service of the logins (default vantrel-httpd)\n"
             "      --pam-confdir=DIR        PAM configuration directory (default the system's)\n"
             "  -L, --log-level=LEVEL        error, warning, notice, info (default) or debug\n"
             "  -e, --stderr                 log to standard error instead of the system log\n"
             "  -h, --help                   this text\n"
             "      --version                show the version and exit\n");
}

// Reads a whole decimal number no larger than max; on false, *out is left as it was. A lower bound
// is the caller's business: main compares with the minimum in its table, and listen_tcp lets port
// 0 through.
bool number(const char* text, unsigned long long max, unsigned long long* out)
{
    char* end = nullptr;
    // strtoull reports an overflow through errno and does not clear it on success, so an error
    // left by an earlier call would otherwise refuse a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // "80x" stops at the x, so *end is not the terminator; "" converts nothing, so end == text;
    // "70000" is over a max of 65535. strtoull turns "-1" into a huge positive number without an
    // error, hence the look at the first character.
    if (errno || !end || *end || end == text || v > max || text[0] == '-')
        return false;
    *out = v;
    return true;
}

// The bytes of the file as they stand, line ends included; false when it cannot be opened.
bool read_text(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// A listening TCP socket on ADDR:PORT ([V6]:PORT for IPv6); -1 after logging why.
int listen_tcp(const std::string& spec)
{
    std::string host = spec, port;
    // The last colon divides address and port, because an IPv6 address has colons of its own:
    // "[::1]:8080" gives "[::1]" and "8080".
    const size_t colon = spec.rfind(':');
    if (colon == std::string::npos) {
        logmsg(LOG_ERR, "Not an ADDR:PORT: %s", spec.c_str());
        return -1;
    }
    host = spec.substr(0, colon);
    port = spec.substr(colon + 1);
    unsigned long long p = 0;
    if (!number(port.c_str(), 65535, &p)) {
        logmsg(LOG_ERR, "Not a port: %s", port.c_str());
        return -1;
    }
    // Large enough for either family. The branches below fill it as a sockaddr_in6 or a
    // sockaddr_in, and len tells bind how much of it counts.
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // The brackets choose the family and are cut off before the address is parsed: "[::1]" has 5
    // characters, so substr(1, 3) leaves "::1". inet_pton takes numeric addresses and does no
    // lookup, so a host name such as localhost is refused, and so is an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        family = AF_INET6;
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(p));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) {
            logmsg(LOG_ERR, "Not an address: %s", host.c_str());
            return -1;
        }
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(p));
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
            logmsg(LOG_ERR, "Not an address: %s", host.c_str());
            return -1;
        }
        len = sizeof *a;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The chain stops at the first call that fails, so errno still belongs to that call when it is
    // logged; the log line has to stay ahead of close, which may change errno. SO_REUSEADDR lets a
    // restarted server bind while old connections on the port are still in TIME_WAIT.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
        logmsg(LOG_ERR, "Cannot listen on %s: %s", spec.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A child on a socket pair running body; the parent's end, or -1. keep: descriptors the child
// closes (the parent's ends of earlier children).
template <typename Body>
int spawn(std::vector<int>& children_fds, std::vector<pid_t>& pids, Body body)
{
    // sv[0] stays with the parent and sv[1] goes to the child. SOCK_CLOEXEC acts at exec and not
    // at fork, so each side has to close the end that is not its own.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    if (pid == 0) {
        // The signal comes only for a parent that dies after this call. If the parent was gone
        // before it, the child may already belong to process 1, which the next test looks for.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1)
            _exit(0);
        // While a child held a copy of the parent's end of a socket pair, the process on the other
        // side would see no end of file when the front closes its own copy. So it closes its own
        // pair's end and those of the children before it: the third child closes sv[0] and two
        // more.
        close(sv[0]);
        for (int fd : children_fds)
            close(fd);
        // The child inherits the mask in which main blocked the stop signals. With SIGTERM still
        // blocked, the signal asked for above would stay pending and not end the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // body's result becomes the exit status. _exit skips the exit handlers and stdio buffers
        // copied from the parent, which would otherwise run or be written twice.
        _exit(body(sv[1]));
    }
    close(sv[1]);
    // main counts on this order: the workers' descriptors come first, the event process's last.
    children_fds.push_back(sv[0]);
    pids.push_back(pid);
    return sv[0];
}

// Where fd listens, as ADDR:PORT (the port the kernel chose for port 0).
std::string bound_address(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "?";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return "?";
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        // The brackets give the text the form that --listen takes, such as [::1]:8080.
        return std::string("[") + text + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

// The service manager's notify socket, connected while the process may still reach it: once the
// front runs as --user it could no longer connect to a socket that only root may write to.
// -1 when NOTIFY_SOCKET names none.
int connect_notify_socket()
{
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t n = strlen(path);
    // sun_path holds 108 bytes on Linux, so a name may have at most 107 and a path keeps its
    // terminating zero. A leading '/' means a path and '@' an abstract name; other forms count as
    // no socket.
    if (n >= sizeof a.sun_path || (path[0] != '/' && path[0] != '@'))
        return -1;
    memcpy(a.sun_path, path, n);
    // An abstract socket's name begins with a zero byte, for which '@' stands in the environment
    // variable.
    if (path[0] == '@')
        a.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The length covers just the name: "@abc" gives offset 2 plus 4, so 6. With sizeof a, the
    // zeros after an abstract name would count as part of it and the address would be a different
    // one.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n)) != 0) {
        logmsg(LOG_WARNING, "Cannot reach the service manager: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// With fd -1 nothing is sent, so main need not ask whether there is a service manager. A failed
// send is logged and the server carries on.
void notify(int fd, const std::string& text)
{
    if (fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0)
        logmsg(LOG_WARNING, "Cannot tell the service manager: %s", strerror(errno));
}

// Makes the calling process run as user for good. When it was not started as root there is nothing
// to give up: it returns true at once, and the user name is not even looked up.
bool drop_privileges(const std::string& user)
{
    if (geteuid() != 0)
        return true;
    errno = 0;
    const passwd* pw = getpwnam(user.c_str());
    if (!pw) {
        logmsg(LOG_ERR, "No such user to run as: %s", user.c_str());
        return false;
    }
    // The test is on the uid and not on the name, so a second account with uid 0 is refused as
    // well.
    if (pw->pw_uid == 0) {
        logmsg(LOG_ERR, "The HTTP side does not run as root: choose another --user");
        return false;
    }
    // The order matters: once the uid has changed, the process may no longer change its groups.
    // The setres calls set the real, effective and saved ids together, as a saved uid of 0 would
    // allow a way back. setuid(0) is tried at the end and has to fail; if it succeeds, root was
    // not given up.
    if (setgroups(0, nullptr) != 0 || setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
        setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0 || setuid(0) == 0) {
        logmsg(LOG_ERR, "Cannot give up root: %s", strerror(errno));
        return false;
    }
    // From here on, executing a set-user-ID program gains no privileges.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // No core dump is written, and other processes of the same user cannot attach with ptrace;
    // this process holds the TLS key and handles passwords and tokens.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return true;
}

} // namespace

// The order is options, child processes, listening socket, privileges, server. Forking comes while
// there is one thread and the process may still be root; the threads of the pool and of Front come
// after it. The exit status is 2 for a wrong command line, 1 when the start fails or a child
// process ends, and 0 after a stop signal.
int main(int argc, char** argv)
{
    // The stop signals wait for sigwait below; every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // A write to a client or a worker that has gone then fails with EPIPE instead of ending the
    // process. The children inherit this.
    signal(SIGPIPE, SIG_IGN);

    Config cfg;
    cfg.front.www = "/usr/share/vantrel-httpd/www";
    // Ids of the options without a short letter. They start at 1000, above the character codes
    // that getopt_long returns for the others.
    enum {
        kCors = 1000,
        kTlsCert,
        kTlsKey,
        kIdle,
        kMaxSessions,
        kTimeout,
        kFailures,
        kWindow,
        kStreams,
        kStreamBuffer,
        kKeepalive,
        kConnections,
        kPamService,
        kPamDir,
        kVersion,
    };
    static const option longopts[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"www", required_argument, nullptr, 'w'},
        {"workers", required_argument, nullptr, 'n'},
        {"user", required_argument, nullptr, 'u'},
        {"cors-origin", required_argument, nullptr, kCors},
        {"tls-cert", required_argument, nullptr, kTlsCert},
        {"tls-key", required_argument, nullptr, kTlsKey},
        {"session-idle", required_argument, nullptr, kIdle},
        {"max-sessions", required_argument, nullptr, kMaxSessions},
        {"request-timeout", required_argument, nullptr, kTimeout},
        {"login-failures", required_argument, nullptr, kFailures},
        {"login-window", required_argument, nullptr, kWindow},
        {"max-streams", required_argument, nullptr, kStreams},
        {"stream-buffer", required_argument, nullptr, kStreamBuffer},
        {"keepalive", required_argument, nullptr, kKeepalive},
        {"max-connections", required_argument, nullptr, kConnections},
        {"pam-service", required_argument, nullptr, kPamService},
        {"pam-confdir", required_argument, nullptr, kPamDir},
        {"log-level", required_argument, nullptr, 'L'},
        {"stderr", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // An option whose value is a whole number from min to max, stored in *target. A new one needs
    // an id, a row in longopts and a row in numbers; the switch below is not reached for it.
    struct NumberOption {
        int id;
        unsigned long long min, max;
        unsigned* target;
    };
    unsigned stream_buffer = static_cast<unsigned>(cfg.stream_buffer);
    const NumberOption numbers[] = {
        {'n', 1, 64, &cfg.workers},
        {kIdle, 1, 86400, &cfg.session_idle},
        {kMaxSessions, 1, 65536, &cfg.max_sessions},
        {kTimeout, 1, 600000, &cfg.request_timeout_ms},
        {kFailures, 1, 1000, &cfg.login_failures},
        {kWindow, 1, 86400, &cfg.login_window},
        {kStreams, 1, 4096, &cfg.max_streams},
        {kStreamBuffer, 4096, 64u << 20, &stream_buffer},
        {kKeepalive, 10, 600000, &cfg.keepalive_ms},
        {kConnections, 1, 65536, &cfg.front.max_connections},
    };
    // A repeated option overwrites the earlier value, so the last one counts.
    for (int c; (c = getopt_long(argc, argv, "l:w:n:u:L:eh", longopts, nullptr)) != -1;) {
        bool handled = false;
        for (const auto& n : numbers)
            if (n.id == c) {
                unsigned long long v = 0;
                // number checks the upper bound and this line the lower one: --keepalive=5 parses
                // but is under 10, so the program ends with 2.
                if (!number(optarg, n.max, &v) || v < n.min) {
                    std::fprintf(stderr, "vantrel-httpd: not a number from %llu to %llu: %s\n",
                                 n.min, n.max, optarg);
                    return 2;
                }
                *n.target = static_cast<unsigned>(v);
                handled = true;
            }
        if (handled)
            continue;
        switch (c) {
        case 'l':
            cfg.listen = optarg;
            break;
        case 'w':
            cfg.front.www = optarg;
            break;
        case 'u':
            cfg.user = optarg;
            break;
        case kCors:
            cfg.front.cors_origin = optarg;
            break;
        case kTlsCert:
            cfg.tls_cert_file = optarg;
            break;
        case kTlsKey:
            cfg.tls_key_file = optarg;
            break;
        case kPamService:
            cfg.worker.pam_service = optarg;
            break;
        case kPamDir:
            cfg.worker.pam_confdir = optarg;
            break;
        case 'L':
            cfg.log_level = vt::daemon::log_level_from_name(optarg);
            if (cfg.log_level < 0) {
                std::fprintf(stderr, "vantrel-httpd: unknown log level: %s\n", optarg);
                return 2;
            }
            break;
        case 'e':
            cfg.to_stderr = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case kVersion:
            std::printf("vantrel-httpd %s\n", VANTREL_VERSION);
            return 0;
        // getopt_long returns '?' for an unknown option or a missing argument, after printing a
        // message of its own.
        default:
            usage(stderr);
            return 2;
        }
    }
    // getopt_long moves arguments that are not options to the end, so anything left between optind
    // and argc is a stray word.
    if (optind != argc) {
        usage(stderr);
        return 2;
    }
    cfg.stream_buffer = stream_buffer;
    // Target and level come from the options, so logging can start only now; the errors above go
    // straight to standard error.
    vt::daemon::log_setup("vantrel-httpd",
                          cfg.to_stderr ? vt::daemon::LogTarget::Stderr
                                        : vt::daemon::LogTarget::Syslog,
                          cfg.log_level);
    if (cfg.tls_cert_file.empty() != cfg.tls_key_file.empty()) {
        // A wrong command line is told where it was typed, as the usage errors are.
        std::fprintf(stderr, "vantrel-httpd: --tls-cert and --tls-key go together\n");
        return 2;
    }
    // Read before the privileges go, so the key's file may be readable by root alone.
    if (!cfg.tls_cert_file.empty() && (!read_text(cfg.tls_cert_file, cfg.front.tls_cert) ||
                                       !read_text(cfg.tls_key_file, cfg.front.tls_key))) {
        logmsg(LOG_ERR, "Cannot read the TLS certificate or key");
        return 1;
    }

    std::vector<int> fds;
    std::vector<pid_t> pids;
    const auto worker_config = cfg.worker;
    // fork copies the calling thread alone, so this has to stay ahead of the pool and the HTTP
    // server, which start threads. If a later step fails, main returns and the children already
    // started get their SIGTERM.
    for (unsigned i = 0; i < cfg.workers; ++i)
        if (spawn(fds, pids, [&](int fd) { return vt::httpd::worker_main(fd, worker_config); }) <
            0) {
            logmsg(LOG_ERR, "Cannot start a worker: %s", strerror(errno));
            return 1;
        }
    const int events_fd = spawn(fds, pids, [](int fd) { return vt::httpd::events_main(fd); });
    if (events_fd < 0) {
        logmsg(LOG_ERR, "Cannot start the event process: %s", strerror(errno));
        return 1;
    }
    // Opened after the forks, so that no child inherits it, and before root is given up, so that a
    // port under 1024 can be bound.
    const int listen_fd = listen_tcp(cfg.listen);
    if (listen_fd < 0)
        return 1;
    const int notify_fd = connect_notify_socket();
    if (!drop_privileges(cfg.user))
        return 1;
    // Asked of the kernel and not copied from cfg.listen, so that with port 0 the log and the
    // status text name the real port.
    const std::string address = bound_address(listen_fd);

    int status = 0;
    {
        // The last descriptor is the event process's: with 4 workers fds has 5 entries, and the
        // first 4 go to the pool.
        std::vector<int> worker_fds(fds.begin(), fds.end() - 1);
        vt::httpd::WorkerPool pool(worker_fds, std::chrono::milliseconds(cfg.request_timeout_ms));
        vt::httpd::Sessions sessions(cfg.session_idle, cfg.max_sessions);
        vt::httpd::LoginBrake brake(cfg.login_failures, cfg.login_window);
        vt::httpd::EventHub hub(events_fd, cfg.max_streams, cfg.stream_buffer,
                                static_cast<int>(cfg.keepalive_ms));
        // Declared last and so destroyed first: it refers to the four objects above, which have to
        // outlive its connection threads.
        vt::httpd::Front front(cfg.front, pool, sessions, brake, &hub);
        if (!front.start(listen_fd))
            return 1;
        logmsg(LOG_INFO, "Serving on %s%s with %u workers", address.c_str(),
               cfg.front.tls_cert.empty() ? "" : " (TLS)", cfg.workers);
        notify(notify_fd, "READY=1\nSTATUS=serving on " + address);
        // A stop signal ends the server; so does the end of a worker or of the event process:
        // the front cannot start root processes again, so it stops with a failure and the
        // service manager starts the whole server again.
        int sig = -1;
        while (sig < 0) {
            const timespec second{1, 0};
            // Without a signal this returns -1 after a second, so the loop looks for ended
            // children about once a second.
            sig = sigtimedwait(&stop, nullptr, &second);
            // Only the server's own processes count: a program that started this one and then
            // made it what it is by exec may have left children of its own behind.
            int child_status = 0;
            pid_t ended = 0;
            for (size_t i = 0; sig < 0 && ended <= 0 && i < pids.size(); ++i)
                ended = waitpid(pids[i], &child_status, WNOHANG);
            if (ended > 0) {
                logmsg(LOG_ERR, "Process %d of the server ended (%s %d): stopping", ended,
                       WIFSIGNALED(child_status) ? "signal" : "status",
                       WIFSIGNALED(child_status) ? WTERMSIG(child_status)
                                                 : WEXITSTATUS(child_status));
                status = 1;
                break;
            }
        }
        if (sig >= 0)
            logmsg(LOG_INFO, "Signal %d: stopping", sig);
        notify(notify_fd, "STOPPING=1");
        // The streams are shut down first: front.stop waits for the connection threads, and some
        // of them may be inside a stream's take.
        hub.shutdown();
        front.stop();
    }
    close(listen_fd);
    // The workers and the event process end once their sockets close; they are not ours to
    // wait for any more (they run as root, the front no longer does), so they are left to end.
    return status;
}
