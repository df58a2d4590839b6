// valstashd: the configuration cache service. Serves the library's cache requests on a local
// stream socket by calling the D-Bus services that own the parameters, and caches the values of
// cacheable properties until they change or their service leaves the bus.
#include "server.h"
#include "vlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <string>

namespace {

void usage(FILE* out)
{
    std::fprintf(
        out,
        "Usage: valstashd [OPTION]...\n"
        "Serve the configuration cache on a local stream socket, forwarding each request to the\n"
        "D-Bus service that owns the parameter.\n"
        "\n"
        "  -s, --socket=PATH        socket to listen on (default /run/valstash/valstashsocket)\n"
        "  -b, --bus=ADDRESS        D-Bus address to use instead of the system bus\n"
        "  -g, --write-group=GROUP  members of GROUP may write, besides root (default: root only)\n"
        "  -t, --timeout=MS         time-out of each D-Bus call in milliseconds (default 25000)\n"
        "  -l, --log-level=LEVEL    error, warning, notice, info (default) or debug\n"
        "  -e, --stderr             log to standard error instead of the system log\n"
        "  -h, --help               show this help and exit\n"
        "      --version            show the version and exit\n"
        "\n"
        "Every local user may read; writes, instance changes and their syncs are refused with\n"
        "error code 104 unless the peer is root or a member of the write group.\n"
        "The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, when that is set.\n");
}

} // namespace

int main(int argc, char** argv)
{
    vsd::Config config;
    int level = LOG_INFO;
    bool to_stderr = false;
    const char* group = nullptr;
    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"bus", required_argument, nullptr, 'b'},
        {"write-group", required_argument, nullptr, 'g'},
        {"timeout", required_argument, nullptr, 't'},
        {"log-level", required_argument, nullptr, 'l'},
        {"stderr", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "s:b:g:t:l:eh", longopts, nullptr)) != -1) {
        switch (ch) {
        case 's':
            config.socket_path = optarg;
            break;
        case 'b':
            config.bus_address = optarg;
            break;
        case 'g':
            group = optarg;
            break;
        case 't': {
            char* end = nullptr;
            long ms = std::strtol(optarg, &end, 10);
            if (!*optarg || *end || ms <= 0 || ms > 3600000) {
                std::fprintf(stderr, "valstashd: invalid time-out '%s'\n", optarg);
                return 2;
            }
            config.dbus_timeout_ms = int(ms);
            break;
        }
        case 'l':
            level = vsd::log_level_from_name(optarg);
            if (level < 0) {
                std::fprintf(stderr, "valstashd: unknown log level '%s'\n", optarg);
                return 2;
            }
            break;
        case 'e':
            to_stderr = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("%s %s\n", "valstashd", VANTREL_VERSION);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "valstashd: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    if (config.socket_path.empty()) {
        std::fprintf(stderr, "valstashd: the socket path must not be empty\n");
        return 2;
    }
    vsd::log_setup(to_stderr ? vsd::LogTarget::Stderr : vsd::LogTarget::Syslog, level);
    if (group) {
        struct group* gr = getgrnam(group);
        if (!gr) {
            vsd::logmsg(LOG_ERR, "Unknown write group '%s'", group);
            return 1;
        }
        config.write_gid = gr->gr_gid;
    }

    vsd::Server server(std::move(config));
    if (!server.start())
        return 1;
    return server.run();
}
