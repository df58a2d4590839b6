// valstashd: the configuration cache service. Serves the library's cache requests on a local
// stream socket by calling the D-Bus services that own the parameters, and caches the values of
// cacheable properties until they change or their service leaves the bus. Once it serves it says
// READY=1 to the service manager.
#include "daemon_notify.h"
#include "server.h"
#include "vlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <string>

namespace {

// The whole text is the format string of fprintf, so a percent sign added here would be taken as a
// conversion. Only the socket path is pasted in from its macro, which must therefore be a string
// literal; the other defaults are plain text and have to be changed by hand along with the values
// they describe.
void usage(FILE* out)
{
    std::fprintf(
        out,
        "Usage: valstashd [OPTION]...\n"
        "Serve the configuration cache on a local stream socket, forwarding each request to the\n"
        "D-Bus service that owns the parameter.\n"
        "\n"
        "  -s, --socket=PATH        socket to listen on (default " VANTREL_CACHE_SOCKET_PATH ")\n"
        "  -b, --bus=ADDRESS        D-Bus address to use instead of the system bus\n"
        "  -g, --write-group=GROUP  members of GROUP may write, besides root (default: root only)\n"
        "  -t, --timeout=MS         time-out of each D-Bus call in milliseconds (default 25000)\n"
        "      --max-request=BYTES  largest request a client may send (default 4194304)\n"
        "      --max-input=BYTES    requests of all clients held at once; past it the client\n"
        "                           holding the most is closed (default 33554432)\n"
        "      --max-pending=N      D-Bus calls under way at once (default 120)\n"
        "      --max-pending-per-service=N\n"
        "                           of those, to one service (default 32)\n"
        "      --max-pending-per-peer=N\n"
        "                           of those, for the clients of one uid (default 64)\n"
        "      --max-value=BYTES    largest value passed on and cached (default 1048576)\n"
        "      --max-clients=N      connections at once (default: the descriptor limit less 32)\n"
        "      --root-clients=N     of those, kept for root (default 16)\n"
        "      --max-clients-per-uid=N\n"
        "                           of those, of one uid other than root (default 64)\n"
        "      --idle-timeout=SECONDS\n"
        "                           close a connection waiting for nothing after this time;\n"
        "                           0: never (default 120)\n"
        "      --max-unsynced=N     writes awaiting a sync, per sync method and uid (default 256)\n"
        "      --sync-retry=SECONDS call a failed sync method again after this time, doubling\n"
        "                           up to 600; 0: only at the next sync (default 30)\n"
        "      --watch-ring=N       changes kept for resuming watches (default 4096)\n"
        "      --watch-output=BYTES events written to a subscriber it has not read (262144)\n"
        "      --watch-queue=N      queued events per subscriber before a gap (default 1024)\n"
        "      --threads=N          threads answering reads of cached values; 1 (the default):\n"
        "                           the main loop serves everything\n"
        "  -l, --log-level=LEVEL    error, warning, notice, info (default) or debug\n"
        "  -e, --stderr             log to standard error instead of the system log\n"
        "  -h, --help               show this help and exit\n"
        "      --version            show the version and exit\n"
        "\n"
        "Only what the mapping files declare is forwarded; anything else is refused with error\n"
        "code 104. Peers other than root get the rights the mappings' access control gives\n"
        "them and see write-only values as *****; their writes and instance changes are\n"
        "refused with error code 104 unless they are members of the write group.\n"
        "The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, when that is set.\n");
}

// Options without a short form.
enum : int {
    // Starting at 256 keeps these values above every character code, so what getopt_long returns
    // for a long-only option cannot collide with a short letter: 's' is 115, kOptMaxRequest is
    // 257.
    kOptVersion = 256,
    kOptMaxRequest,
    kOptMaxInput,
    kOptMaxPending,
    kOptMaxPendingService,
    kOptMaxPendingPeer,
    kOptMaxValue,
    kOptMaxClients,
    kOptRootClients,
    kOptMaxClientsPerUid,
    kOptIdleTimeout,
    kOptMaxUnsynced,
    kOptSyncRetry,
    kOptWatchRing,
    kOptWatchOutput,
    kOptWatchQueue,
    kOptThreads,
};

// What the command line asks for.
struct Args {
    // Holds its own defaults until an option overwrites a field, so an option that is not given
    // leaves its field alone.
    vsd::Config config;
    int level = LOG_INFO;
    bool to_stderr = false;
    // Points into argv and owns nothing; null means no --write-group was given. It stays a name
    // until main() looks up the group id.
    const char* group = nullptr;
};

// A whole number in [min, max] from an option's argument.
bool parse_number(const char* option, const char* text, long long min, long long max,
                  long long* out)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // An empty argument leaves end at the terminating zero and would pass as 0, hence the test of
    // the first character. "12k" stops at the k and is refused; a number too long for long long is
    // caught by errno. With --threads=65 the range test fails and the message reads "invalid
    // --threads '65' (1 to 64)".
    if (!*text || *end || errno || v < min || v > max) {
        std::fprintf(stderr, "valstashd: invalid %s '%s' (%lld to %lld)\n", option, text, min, max);
        return false;
    }
    *out = v;
    // The result is written only on this path; after a failure the caller's variable keeps its
    // value.
    return true;
}

// The bound options: their name, range and field.
bool parse_limit(int ch, const char* text, vsd::Config* config)
{
    long long v = 0;
    switch (ch) {
    case kOptMaxRequest:
        // The upper end is the message limit of the cache protocol's constant, shared with
        // --max-value, so neither option can be set above it.
        if (!parse_number("--max-request", text, 4096, vt::cache::kMaxMessage, &v))
            return false;
        config->max_request = size_t(v);
        return true;
    case kOptMaxInput:
        // The ll suffix is needed: shifting a plain int by 40 places is undefined. The bound is
        // 1099511627776 bytes.
        if (!parse_number("--max-input", text, 65536, 1ll << 40, &v))
            return false;
        config->max_input = size_t(v);
        return true;
    case kOptMaxPending:
        if (!parse_number("--max-pending", text, 1, 1000000, &v))
            return false;
        config->max_pending = int(v);
        return true;
    case kOptMaxPendingService:
        if (!parse_number("--max-pending-per-service", text, 1, 1000000, &v))
            return false;
        config->max_pending_per_service = int(v);
        return true;
    case kOptMaxPendingPeer:
        if (!parse_number("--max-pending-per-peer", text, 1, 1000000, &v))
            return false;
        config->max_pending_per_peer = int(v);
        return true;
    case kOptMaxValue:
        if (!parse_number("--max-value", text, 1, vt::cache::kMaxMessage, &v))
            return false;
        config->max_value = size_t(v);
        return true;
    case kOptMaxClients:
        if (!parse_number("--max-clients", text, 1, 1000000, &v))
            return false;
        config->max_clients = size_t(v);
        return true;
    case kOptRootClients:
        // Zero is accepted here, unlike for the other client counts, and keeps no connections back
        // for root.
        if (!parse_number("--root-clients", text, 0, 1000000, &v))
            return false;
        config->root_clients = size_t(v);
        return true;
    case kOptMaxClientsPerUid:
        if (!parse_number("--max-clients-per-uid", text, 1, 1000000, &v))
            return false;
        config->max_clients_per_uid = size_t(v);
        return true;
    case kOptIdleTimeout:
        // The upper end is one day in seconds. Zero has a meaning of its own, as the help says:
        // idle connections are not closed.
        if (!parse_number("--idle-timeout", text, 0, 86400, &v))
            return false;
        config->idle_timeout_s = int(v);
        return true;
    case kOptMaxUnsynced:
        if (!parse_number("--max-unsynced", text, 1, 1000000, &v))
            return false;
        config->max_unsynced = size_t(v);
        return true;
    case kOptSyncRetry:
        // Zero passes as well and turns the timed retry off, leaving the next sync to call the
        // method again.
        if (!parse_number("--sync-retry", text, 0, vsd::kSyncRetryMaxS, &v))
            return false;
        config->sync_retry_s = int(v);
        return true;
    case kOptWatchRing:
        if (!parse_number("--watch-ring", text, 1, 1 << 24, &v))
            return false;
        config->watch_ring = size_t(v);
        return true;
    case kOptWatchOutput:
        if (!parse_number("--watch-output", text, 4096, 1 << 30, &v))
            return false;
        config->watch_output = size_t(v);
        return true;
    case kOptThreads:
        if (!parse_number("--threads", text, 1, 64, &v))
            return false;
        config->threads = int(v);
        return true;
    case kOptWatchQueue:
        if (!parse_number("--watch-queue", text, 1, 1 << 24, &v))
            return false;
        config->watch_queue = size_t(v);
        return true;
    default:
        // Reached only if parse_args sends an option here that has no case. Nothing is printed, so
        // the program would end with status 2 and no message.
        return false;
    }
}

// Accepts 1 to 3600000 milliseconds, one hour at most. errno needs no check: on overflow strtol
// returns LONG_MAX or LONG_MIN, and both fail the range test. Zero is refused, so a call cannot be
// given no time at all.
bool parse_timeout(const char* text, int* ms)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v <= 0 || v > 3600000) {
        std::fprintf(stderr, "valstashd: invalid time-out '%s'\n", text);
        return false;
    }
    *ms = int(v);
    return true;
}

// False when the program must end at once with *status (help shown, or a fault said on stderr).
bool parse_args(int argc, char** argv, Args* a, int* status)
{
    // With a null flag field getopt_long returns the last column, so --socket arrives as 's' and
    // shares the case of -s. The row of zeros marks the end of the table and must stay last.
    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"bus", required_argument, nullptr, 'b'},
        {"write-group", required_argument, nullptr, 'g'},
        {"timeout", required_argument, nullptr, 't'},
        {"log-level", required_argument, nullptr, 'l'},
        {"stderr", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptVersion},
        {"max-request", required_argument, nullptr, kOptMaxRequest},
        {"max-input", required_argument, nullptr, kOptMaxInput},
        {"max-pending", required_argument, nullptr, kOptMaxPending},
        {"max-pending-per-service", required_argument, nullptr, kOptMaxPendingService},
        {"max-pending-per-peer", required_argument, nullptr, kOptMaxPendingPeer},
        {"max-value", required_argument, nullptr, kOptMaxValue},
        {"max-clients", required_argument, nullptr, kOptMaxClients},
        {"root-clients", required_argument, nullptr, kOptRootClients},
        {"max-clients-per-uid", required_argument, nullptr, kOptMaxClientsPerUid},
        {"idle-timeout", required_argument, nullptr, kOptIdleTimeout},
        {"max-unsynced", required_argument, nullptr, kOptMaxUnsynced},
        {"sync-retry", required_argument, nullptr, kOptSyncRetry},
        {"watch-ring", required_argument, nullptr, kOptWatchRing},
        {"watch-output", required_argument, nullptr, kOptWatchOutput},
        {"watch-queue", required_argument, nullptr, kOptWatchQueue},
        {"threads", required_argument, nullptr, kOptThreads},
        {nullptr, 0, nullptr, 0},
    };
    *status = 2;
    // An int and not a char, because the long-only values exceed 255 and the end of the options is
    // -1.
    int ch;
    // A colon after a letter means that it takes an argument; e and h take none. For an unknown
    // option or a missing argument getopt_long prints its own message and returns a value that
    // lands in the default case.
    while ((ch = getopt_long(argc, argv, "s:b:g:t:l:eh", longopts, nullptr)) != -1) {
        switch (ch) {
        case 's':
            a->config.socket_path = optarg;
            break;
        case 'b':
            a->config.bus_address = optarg;
            break;
        case 'g':
            a->group = optarg;
            break;
        case 't':
            if (!parse_timeout(optarg, &a->config.dbus_timeout_ms))
                return false;
            break;
        case 'l':
            a->level = vsd::log_level_from_name(optarg);
            // A negative level stands for an unknown name. It has been stored by then, but the
            // program ends before the level is used.
            if (a->level < 0) {
                std::fprintf(stderr, "valstashd: unknown log level '%s'\n", optarg);
                return false;
            }
            break;
        case 'e':
            a->to_stderr = true;
            break;
        case 'h':
            // Help that was asked for goes to standard output with status 0; the same text after a
            // mistake goes to standard error and leaves the status at 2.
            usage(stdout);
            *status = 0;
            return false;
        case kOptMaxRequest:
        case kOptMaxInput:
        case kOptMaxPending:
        case kOptMaxPendingService:
        case kOptMaxPendingPeer:
        case kOptMaxValue:
        case kOptMaxClients:
        case kOptRootClients:
        case kOptMaxClientsPerUid:
        case kOptIdleTimeout:
        case kOptMaxUnsynced:
        case kOptSyncRetry:
        case kOptWatchRing:
        case kOptWatchOutput:
        case kOptWatchQueue:
        case kOptThreads:
            // The reason has already been printed by parse_number, and *status still holds the 2
            // set before the loop.
            if (!parse_limit(ch, optarg, &a->config))
                return false;
            break;
        case kOptVersion:
            std::printf("%s %s\n", "valstashd", VANTREL_VERSION);
            *status = 0;
            return false;
        default:
            usage(stderr);
            return false;
        }
    }
    // optind is now the first argument that is no option. The GNU getopt_long moves such words to
    // the end, so in "valstashd foo -e" the -e is still applied before foo is refused.
    if (optind < argc) {
        std::fprintf(stderr, "valstashd: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return false;
    }
    // Checked after the loop so that it judges the final value. An argument such as --socket= gets
    // this far as an empty string.
    if (a->config.socket_path.empty()) {
        std::fprintf(stderr, "valstashd: the socket path must not be empty\n");
        return false;
    }
    return true;
}

} // namespace

// The exit status is 2 for a bad command line, 1 for an unknown group or a server that does not
// start, and otherwise what run() returns.
int main(int argc, char** argv)
{
    Args args;
    // One thread until the reader threads have run in every test set-up without a fault: they
    // are asked for by --threads.
    args.config.threads = 1;
    int status = 0;
    if (!parse_args(argc, argv, &args, &status))
        return status;
    // Logging can be set up only now, since the options choose its target and level. That is why
    // the faults found while parsing are printed straight to standard error.
    vsd::log_setup(args.to_stderr ? vsd::LogTarget::Stderr : vsd::LogTarget::Syslog, args.level);
    if (args.group) {
        // getgrnam returns storage that a later call may overwrite, so the id is copied out at
        // once. Null covers both a missing group and a failed lookup, and the program stops
        // instead of running without the write group it was asked for.
        struct group* gr = getgrnam(args.group);
        if (!gr) {
            vsd::logmsg(LOG_ERR, "Unknown write group '%s'", args.group);
            return 1;
        }
        args.config.write_gid = gr->gr_gid;
    }

    // Copied before the configuration is moved into the server, since the ready message below
    // still needs the path.
    const std::string socket_path = args.config.socket_path;
    vsd::Server server(std::move(args.config));
    // On failure the program leaves before READY=1 is sent, so the service manager does not take
    // it for started.
    if (!server.start())
        return 1;
    // The socket listens and the mapping declarations are read: clients are served from here.
    vt::daemon::notify_ready("Serving " + socket_path);
    status = server.run();
    // Sent once the main loop has ended but before the server is destroyed, which happens when
    // main() returns.
    vt::daemon::notify_stopping();
    return status;
}
