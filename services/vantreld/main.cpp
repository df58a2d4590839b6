// vantreld: the legacy parameter daemon. Reads the definitions, restores the saved state and
// serves the parameters on a local stream socket until SIGTERM, which saves the state. SIGTERM
// before it serves (while a large set of definitions loads) stops it without saving anything;
// once it serves it says READY=1 to the service manager.
#include "contract/paths.h"
#include "daemon_notify.h"
#include "dlog.h"
#include "mapped.h"
#include "server.h"
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

void usage(FILE* out)
{
    std::fprintf(
        out,
        "Usage: vantreld [OPTION]... [DEFINITIONS]...\n"
        "Serve the device's legacy parameters on a local stream socket.\n"
        "\n"
        "DEFINITIONS are definition files or directories of *.defs files, read in order.\n"
        "\n"
        "  -s, --socket=PATH        socket to listen on (default " VANTREL_LEGACY_SOCKET_PATH ")\n"
        "  -d, --definitions=PATH   a definitions file or directory (may be repeated)\n"
        "  -S, --state=FILE         state file of changed values (default "
        "/var/lib/vantreld/state)\n"
        "  -l, --log-level=LEVEL    error, warning, notice, info (default) or debug\n"
        "  -e, --stderr             log to standard error instead of the system log\n"
        "  -c, --check              read the definitions, report faults and exit\n"
        "      --client-output-pause=BYTES    a client's unread answers past which its\n"
        "                                     requests wait (default 1M)\n"
        "      --max-client-output=BYTES      a client's unread answers past which it is\n"
        "                                     closed (default 8M)\n"
        "      --client-output-timeout=SECS   how long a client may stay past the pause\n"
        "                                     limit before it is closed (default 60)\n"
        "      --max-total-buffers=BYTES      all clients' buffers together; past it the\n"
        "                                     one holding most is closed (default 256M)\n"
        "      --max-connections-per-user=N   connections one user other than root may\n"
        "                                     hold at once; 0: no cap (default 256)\n"
        "      --root-connections=N           client descriptors kept for root alone\n"
        "                                     (default 16)\n"
        "      --idle-timeout=SECS            a client with no request under way and no\n"
        "                                     answer unsent for this long is closed; 0:\n"
        "                                     never (default 600)\n"
        "      --watch-ring=N                 changes kept for subscribers that resume\n"
        "                                     (default 4096)\n"
        "      --watch-output=BYTES           a subscriber's unsent events past which\n"
        "                                     further ones are coalesced (default 256K, at\n"
        "                                     most half the pause limit)\n"
        "      --watch-queue=N                coalesced events a subscriber may hold before\n"
        "                                     it is given a gap (default 1024)\n"
        "      --confirm-timeout=SECS         the window of a confirmed commit that names\n"
        "                                     none (default 90)\n"
        "      --history=N                    records of committed change sets kept for\n"
        "                                     history requests (default 256)\n"
        "  -h, --help               show this help and exit\n"
        "      --version            show the version and exit\n"
        "\n"
        "BYTES may end in K, M or G (powers of 1024).\n"
        "A faulty definitions file is reported as FILE:LINE and left out whole.\n"
        "SIGTERM saves the state and stops the daemon with status 0; before the daemon\n"
        "serves, it stops it with status 0 and leaves the state file as it was.\n");
}

struct Args {
    vtd::Config config;
    int level = LOG_INFO;
    bool to_stderr = false;
    bool check_only = false;
};

enum LongOnly {
    kOptPause = 256,
    kOptMaxOutput,
    kOptOutputTimeout,
    kOptMaxTotal,
    kOptPerUser,
    kOptRootConns,
    kOptIdle,
    kOptWatchRing,
    kOptWatchOutput,
    kOptWatchQueue,
    kOptConfirmTimeout,
    kOptHistory,
};

// A count with an optional binary suffix (K, M, G) within [min, max]; false when it is not.
bool parse_count(const char* text, unsigned long long min, unsigned long long max,
                 unsigned long long* out)
{
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0)
        return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k')
        shift = 10;
    else if (*end == 'M' || *end == 'm')
        shift = 20;
    else if (*end == 'G' || *end == 'g')
        shift = 30;
    if (shift != 0)
        ++end;
    if (*end != '\0' || v > (max >> shift))
        return false;
    v <<= shift;
    if (v < min)
        return false;
    *out = v;
    return true;
}

// The value of a numeric option into *out; false after a message when it is out of range.
bool option_count(const char* name, unsigned long long min, unsigned long long max,
                  unsigned long long* out)
{
    if (parse_count(optarg, min, max, out))
        return true;
    std::fprintf(stderr, "vantreld: --%s must be a number from %llu to %llu, not '%s'\n", name, min,
                 max, optarg);
    return false;
}

// The command line into *a; -1 to go on, else the exit status.
int parse_args(int argc, char** argv, Args* a)
{
    constexpr unsigned long long kMaxBytes = 1ULL << 40;
    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"definitions", required_argument, nullptr, 'd'},
        {"state", required_argument, nullptr, 'S'},
        {"log-level", required_argument, nullptr, 'l'},
        {"stderr", no_argument, nullptr, 'e'},
        {"check", no_argument, nullptr, 'c'},
        {"client-output-pause", required_argument, nullptr, kOptPause},
        {"max-client-output", required_argument, nullptr, kOptMaxOutput},
        {"client-output-timeout", required_argument, nullptr, kOptOutputTimeout},
        {"max-total-buffers", required_argument, nullptr, kOptMaxTotal},
        {"max-connections-per-user", required_argument, nullptr, kOptPerUser},
        {"root-connections", required_argument, nullptr, kOptRootConns},
        {"idle-timeout", required_argument, nullptr, kOptIdle},
        {"watch-ring", required_argument, nullptr, kOptWatchRing},
        {"watch-output", required_argument, nullptr, kOptWatchOutput},
        {"watch-queue", required_argument, nullptr, kOptWatchQueue},
        {"confirm-timeout", required_argument, nullptr, kOptConfirmTimeout},
        {"history", required_argument, nullptr, kOptHistory},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    unsigned long long n = 0;
    bool watch_output_given = false;
    while ((ch = getopt_long(argc, argv, "s:d:S:l:ech", longopts, nullptr)) != -1) {
        switch (ch) {
        case 's':
            a->config.socket_path = optarg;
            break;
        case 'd':
            a->config.definitions.push_back(optarg);
            break;
        case 'S':
            a->config.state_path = optarg;
            break;
        case 'l':
            a->level = vtd::log_level_from_name(optarg);
            if (a->level < 0) {
                std::fprintf(stderr, "vantreld: unknown log level '%s'\n", optarg);
                return 2;
            }
            break;
        case 'e':
            a->to_stderr = true;
            break;
        case 'c':
            a->check_only = true;
            a->to_stderr = true;
            break;
        case kOptPause:
            if (!option_count("client-output-pause", 4096, kMaxBytes, &n))
                return 2;
            a->config.client_output_pause = static_cast<size_t>(n);
            break;
        case kOptMaxOutput:
            if (!option_count("max-client-output", 4096, kMaxBytes, &n))
                return 2;
            a->config.client_output_hard = static_cast<size_t>(n);
            break;
        case kOptOutputTimeout:
            if (!option_count("client-output-timeout", 1, 86400, &n))
                return 2;
            a->config.client_output_timeout_s = static_cast<int>(n);
            break;
        case kOptMaxTotal:
            if (!option_count("max-total-buffers", 65536, kMaxBytes, &n))
                return 2;
            a->config.max_total_buffers = static_cast<size_t>(n);
            break;
        case kOptPerUser:
            if (!option_count("max-connections-per-user", 0, 1000000, &n))
                return 2;
            a->config.max_connections_per_user = static_cast<size_t>(n);
            break;
        case kOptRootConns:
            if (!option_count("root-connections", 0, 1000000, &n))
                return 2;
            a->config.root_connections = static_cast<size_t>(n);
            break;
        case kOptIdle:
            if (!option_count("idle-timeout", 0, 86400 * 365, &n))
                return 2;
            a->config.idle_timeout_s = static_cast<int>(n);
            break;
        case kOptWatchRing:
            if (!option_count("watch-ring", 0, 1000000, &n))
                return 2;
            a->config.watch_ring = static_cast<size_t>(n);
            break;
        case kOptWatchOutput:
            if (!option_count("watch-output", 4096, kMaxBytes, &n))
                return 2;
            a->config.watch_output = static_cast<size_t>(n);
            watch_output_given = true;
            break;
        case kOptWatchQueue:
            if (!option_count("watch-queue", 1, 1000000, &n))
                return 2;
            a->config.watch_queue = static_cast<size_t>(n);
            break;
        case kOptConfirmTimeout:
            if (!option_count("confirm-timeout", 1, 86400, &n))
                return 2;
            a->config.confirm_default_s = static_cast<unsigned>(n);
            break;
        case kOptHistory:
            if (!option_count("history", 1, 1000000, &n))
                return 2;
            a->config.history = static_cast<size_t>(n);
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("%s %s\n", "vantreld", VANTREL_VERSION);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    for (int i = optind; i < argc; ++i)
        a->config.definitions.push_back(argv[i]);
    if (a->config.client_output_hard < a->config.client_output_pause) {
        std::fprintf(stderr, "vantreld: --max-client-output must not be below "
                             "--client-output-pause\n");
        return 2;
    }
    // Unless it is given, a subscriber's output stays at most half the pause limit.
    if (!watch_output_given)
        a->config.watch_output =
            std::min(a->config.watch_output, a->config.client_output_pause / 2);
    if (a->config.watch_output >= a->config.client_output_pause) {
        std::fprintf(stderr, "vantreld: --watch-output must be below --client-output-pause\n");
        return 2;
    }
    if (a->config.socket_path.empty() || a->config.state_path.empty()) {
        std::fprintf(stderr, "vantreld: socket and state paths must not be empty\n");
        return 2;
    }
    return -1;
}

// Every definitions path into the store, each fault logged; *faults tells whether there was one.
// -1 to go on, else the exit status.
int load_definitions(vtd::Store& store, const Args& a, bool* faults)
{
    for (const auto& path : a.config.definitions) {
        std::vector<vtd::LoadError> errors;
        store.load_definitions(path, &errors);
        for (const auto& e : errors) {
            *faults = true;
            if (e.line > 0)
                vtd::logmsg(LOG_ERR, "%s:%d: %s; the file is not loaded", e.file.c_str(), e.line,
                            e.message.c_str());
            else
                vtd::logmsg(LOG_ERR, "%s: %s", e.file.c_str(), e.message.c_str());
            if (e.line == 0 && !a.check_only)
                return 1; // a path that cannot be read at all is a mistake on the command line
        }
    }
    return -1;
}

// An empty store serves nothing: a definitions directory without *.defs files (as the package
// installs /etc/vantreld) or files that define nothing. Said at warning, so that the system log
// shows why every request fails; true when it was said.
bool warn_if_empty(const vtd::Store& store, const Args& a)
{
    if (store.param_count() != 0)
        return false;
    std::string where;
    for (const auto& path : a.config.definitions)
        where += (where.empty() ? "" : ", ") + path;
    if (where.empty())
        vtd::logmsg(LOG_WARNING, "No definitions given: serving no parameters");
    else
        vtd::logmsg(LOG_WARNING, "No parameters defined in %s: serving none", where.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Stop signals are ours from the first moment: until the event loop takes them, SIGTERM and
    // SIGINT end the daemon without touching the state file, however long the loading takes.
    vt::daemon::EarlyStop early_stop;
    Args args;
    if (int status = parse_args(argc, argv, &args); status >= 0)
        return status;

    vtd::log_setup(args.to_stderr ? vtd::LogTarget::Stderr : vtd::LogTarget::Syslog, args.level);
    if (!early_stop.start())
        return 1;

    vtd::Store store;
    bool faults = false;
    if (int status = load_definitions(store, args, &faults); status >= 0)
        return status;
    // A check fails on nothing defined as on a fault; the daemon itself starts and warns.
    const bool empty = warn_if_empty(store, args);
    if (args.check_only) {
        if (!faults && !empty)
            std::printf("%zu parameters defined\n", store.param_count());
        return faults || empty ? 1 : 0;
    }

    // Bind first: a second instance must stop before it touches the state file.
    std::string state_path = args.config.state_path;
    std::string socket_path = args.config.socket_path;
    vtd::Server server(std::move(args.config), std::move(store));
    if (!server.start())
        return 1;
    early_stop.remove_on_stop(socket_path);
    std::string error;
    if (!server.store().load_state(state_path, &error)) {
        // Keep the unreadable file for inspection rather than overwrite it at the next save.
        std::string aside = state_path + ".corrupt";
        std::rename(state_path.c_str(), aside.c_str());
        vtd::logmsg(LOG_ERR,
                    "State file %s is unreadable (%s); kept as %s, starting from the defaults",
                    state_path.c_str(), error.c_str(), aside.c_str());
    }
    // A confirmed commit whose deadline passed while the daemon was down is rolled back before
    // any client is served; one still in its window is armed again.
    // A commit with mapped names cut off by a crash: completed, or its mapped writes taken back.
    vtd::mapped::load();
    server.restore_journal();
    server.restore_pending();
    early_stop.hand_over();
    vt::daemon::notify_ready("Serving " + std::to_string(server.store().param_count()) +
                             " parameters");
    const int status = server.run();
    vt::daemon::notify_stopping();
    return status;
}
