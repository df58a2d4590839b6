// Mapping files read by a fresh process, whole process against whole process:
// - `vantrelclient get` of a mapped name (valstashd answers from its cache) with the name's own
//   mapping file alone, and beside 500 and 5,000 generated files, their compiled forms made by
//   vantrel-compile-mappings, against `redis-cli GET` of a key on a unix socket;
// - the same process at 5,000 files against 1 file: what the mapping files still cost the first
//   mapped call of a fresh process;
// - a process that loads the mapping tree by parsing the files (no compiled form), against
//   `xmllint --noout` over the same files, at 500 and 5,000 files;
// - in this process, where the time of a load from the forms goes at 5,000 files: the signature
//   check (scanning the directory, a stat per file), and the records built all at once.
// The sides alternate round by round, so that load on this shared machine falls on all alike;
// each row gives the round with the median ratio and the ratio's min / median / max.
//
// The file sets live in directories of their own, each bind-mounted over the system mapping
// directory in turn (the bench runs in the sandbox of the tests, with its private mount
// namespace).
#include "common/bench.h"
#include "common/property_service.h"

#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include "mapping/compiled_form.h"

#include <vantrel/registry.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "com.trelk.BenchCompiled";
constexpr const char* kPath = "/com/trelk/BenchCompiled";
constexpr const char* kInterface = "com.trelk.BenchCompiled.Network";
constexpr const char* kName = "root.Network.HostName";
constexpr const char* kValue = "camera-01";
constexpr int kRounds = 21;
constexpr const char* kSystemDir = vt::harness::kUsrMappingDir;

std::string mapping_file()
{
    return std::string("<mappings><group name='root.Network'>"
                       "<parameter name='HostName' cacheable='true'><property dbus='") +
           kService + "' object='" + kPath + "' interface='" + kInterface +
           "' name='HostName'><type type='string_utf8'/></property></parameter></group>"
           "</mappings>\n";
}

// The generated files of the mapping load row: a static group of 14 parameters with options, a
// dynamic group of 6 with its methods.
std::string generated(int i)
{
    const std::string svc = "com.example.Service" + std::to_string(i);
    const std::string obj = "/com/example/Service" + std::to_string(i);
    const std::string g = "Service" + std::to_string(i);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<legacymappings>\n";
    x += "  <group name=\"root." + g + "\">\n";
    for (int k = 0; k < 14; ++k) {
        const std::string name = "Param" + std::to_string(k);
        const char* type = k % 3 == 0 ? "<type type=\"int\"/>"
                           : k % 3 == 1
                               ? "<type type=\"bool\" truevalue=\"yes\" falsevalue=\"no\"/>"
                               : "<type type=\"string\"/>";
        x += "    <parameter name=\"" + name + "\">\n      <property dbus=\"" + svc +
             "\" object=\"" + obj + "\" interface=\"" + svc + ".Config\" name=\"" + name + "\">" +
             type + "</property>\n";
        if (k % 2 == 0)
            x += "      <legacyoptions><legacyoption name=\"accessControl\" "
                 "value=\"r:viewer;w:admin\"/></legacyoptions>\n";
        x += "    </parameter>\n";
    }
    x += "  </group>\n  <dynamicgroup name=\"root." + g + ".Profile.I\">\n";
    for (const char* m : {"listmethod", "addmethod", "removemethod", "getmethod", "setmethod"})
        x += std::string("    <") + m + " dbus=\"" + svc + "\" object=\"" + obj + "/Profiles\"/>\n";
    for (int k = 0; k < 6; ++k)
        x += "    <parameter name=\"Field" + std::to_string(k) + "\"><type type=\"" +
             (k % 2 ? "int" : "string_utf8") + "\"/></parameter>\n";
    return x + "  </dynamicgroup>\n</legacymappings>\n";
}

// A directory of the name's file and `count` generated files.
struct FileSet {
    std::string dir;
    std::vector<std::string> names; // the generated files, for xmllint
};

FileSet make_set(const std::string& base, const std::string& label, int count, bool with_name)
{
    FileSet s{base + "/" + label, {}};
    if (mkdir(s.dir.c_str(), 0755) != 0) {
        perror(s.dir.c_str());
        exit(1);
    }
    if (with_name)
        vt::harness::write_file(s.dir + "/bench.xml", mapping_file());
    for (int i = 0; i < count; ++i) {
        const std::string name = "service" + std::to_string(i) + ".xml";
        vt::harness::write_file(s.dir + "/" + name, generated(i));
        s.names.push_back(kSystemDir + std::string("/") + name);
    }
    return s;
}

// Puts the set over the system mapping directory until the scope ends.
struct Mounted {
    explicit Mounted(const FileSet& s)
    {
        if (mount(s.dir.c_str(), kSystemDir, nullptr, MS_BIND, nullptr) != 0) {
            perror("mount");
            exit(1);
        }
    }
    ~Mounted() { umount2(kSystemDir, 0); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
};

// Runs argv to its end with its output discarded; nanoseconds, or -1 when it failed.
double run_ns(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ns : -1;
}

// What a get prints, to check once that the bench reads what it means to.
std::string output_of(const std::vector<std::string>& args)
{
    return vt::harness::run(args).output;
}

bool compile_forms()
{
    vt::mapping::form::compiler::Report report;
    if (vt::mapping::form::compiler::compile(vt::harness::kUsrMappingDir,
                                             vt::harness::kEtcMappingDir, report))
        return true;
    std::fprintf(stderr, "compiled mappings bench: %s\n", report.error.c_str());
    return false;
}

double elapsed_ns(Clock::time_point since)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
}

// The signature check of a form alone: the directory read and a stat of every mapping file.
double scan_ns()
{
    const auto t0 = Clock::now();
    const int fd = open(kSystemDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t n = 0;
    vt::mapping::form::for_each_entry(fd, [&](const char*, const vt::mapping::form::SigEntry& e) {
        n += e.size != 0;
        return true;
    });
    close(fd);
    const double ns = elapsed_ns(t0);
    return n ? ns : -1;
}

double load_ns()
{
    const auto t0 = Clock::now();
    legacymapping_init(0, 1, 0);
    const double ns = elapsed_ns(t0);
    legacymapping_cleanup();
    return ns;
}

} // namespace

int main(int argc, char** argv)
{
    // The child of the load rows: load the tree (from the forms where they are usable) and end.
    if (argc == 2 && std::strcmp(argv[1], "--load") == 0) {
        g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                                  nullptr);
        return legacymapping_init(0, 1, 0) ? 0 : 1;
    }
    vt::harness::enter_sandbox();
    const std::string self = "/proc/self/exe";
    const std::string exe = [] {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }();
    const std::string base = vt::harness::make_temp_dir("compiled-bench");
    if (chmod(base.c_str(), 0755) != 0)
        return 1;
    const FileSet one = make_set(base, "one", 0, true), five = make_set(base, "500", 500, true),
                  many = make_set(base, "5000", 5000, true);
    const FileSet parse500 = make_set(base, "parse500", 500, false),
                  parse5000 = make_set(base, "parse5000", 5000, false);
    for (const FileSet* s : {&one, &five, &many}) {
        Mounted m(*s);
        if (!compile_forms())
            return 1;
    }

    vt::harness::DbusSession bus;
    if (!bus.ready()) {
        std::fprintf(stderr, "compiled mappings bench: %s\n", bus.error().c_str());
        return 1;
    }
    vt::bench::PropertyService service(bus.address(), kService, kPath, kInterface, {"HostName"},
                                       [](const char*) { return g_variant_new_string(kValue); });
    std::unique_ptr<vt::harness::Process> valstashd;
    {
        Mounted m(one);
        valstashd = vt::harness::Process::start(
            {vt::harness::binary_path("valstashd"), "--log-level=warning"}, {bus.env()});
        if (!service.ready() || !valstashd ||
            !vt::harness::wait_for_socket(vt::harness::kCacheSocket, std::chrono::seconds(60))) {
            std::fprintf(stderr, "compiled mappings bench: valstashd did not start\n");
            return 1;
        }
    }
    const std::string redis_sock = base + "/redis.sock";
    auto redis =
        vt::harness::Process::start({"/usr/bin/redis-server", "--port", "0", "--unixsocket",
                                     redis_sock, "--save", "", "--appendonly", "no"});
    if (!redis || !vt::harness::wait_for_socket(redis_sock, std::chrono::seconds(30)) ||
        run_ns({"redis-cli", "-s", redis_sock, "SET", "hostname", kValue}) < 0) {
        std::fprintf(stderr, "compiled mappings bench: redis-server did not start\n");
        return 1;
    }
    const std::vector<std::string> get = {vt::harness::binary_path("vantrelclient"), "get", kName};
    const std::vector<std::string> redis_get = {"redis-cli", "-s", redis_sock, "GET", "hostname"};
    {
        Mounted m(many);
        const std::string out = output_of(get);
        if (out != std::string(kValue) + "\n") {
            std::fprintf(stderr, "compiled mappings bench: vantrelclient get said: %s\n",
                         out.c_str());
            return 1;
        }
    }

    // Whole processes, round by round.
    std::vector<double> get1, get500, get5000, redis_ns, parse_500, lint_500, parse_5000, lint_5000,
        load1, load5000;
    auto lint = [](const FileSet& s) {
        std::vector<std::string> args = {"xmllint", "--noout"};
        args.insert(args.end(), s.names.begin(), s.names.end());
        return args;
    };
    const std::vector<std::string> lint500 = lint(parse500), lint5000 = lint(parse5000);
    const std::vector<std::string> loader = {exe, "--load"};
    bool ok = true;
    auto take = [&](std::vector<double>& v, double ns) {
        ok = ok && ns >= 0;
        v.push_back(ns);
    };
    for (int r = 0; r < kRounds && ok; ++r) {
        {
            Mounted m(one);
            take(get1, run_ns(get));
            take(load1, run_ns(loader));
        }
        {
            Mounted m(five);
            take(get500, run_ns(get));
        }
        {
            Mounted m(many);
            take(get5000, run_ns(get));
            take(load5000, run_ns(loader));
        }
        take(redis_ns, run_ns(redis_get));
        {
            Mounted m(parse500);
            take(parse_500, run_ns(loader));
            take(lint_500, run_ns(lint500));
        }
        {
            Mounted m(parse5000);
            take(parse_5000, run_ns(loader));
            take(lint_5000, run_ns(lint5000));
        }
    }
    if (!ok) {
        std::fprintf(stderr, "compiled mappings bench: a process failed\n");
        return 1;
    }

    // In this process: the parts of a load from the forms at 5,000 files.
    std::vector<double> scan, load, load_one;
    {
        Mounted m(many);
        for (int r = 0; r < kRounds; ++r) {
            scan.push_back(scan_ns());
            load.push_back(load_ns());
        }
    }
    {
        Mounted m(one);
        for (int r = 0; r < kRounds; ++r)
            load_one.push_back(load_ns());
    }
    std::vector<double> build;
    for (int r = 0; r < kRounds; ++r)
        build.push_back(load[size_t(r)] - scan[size_t(r)]);

    printf("\n");
    using vt::bench::emit_rounds_row;
    emit_rounds_row("vantrelclient get, mapped name, its own mapping file alone (compiled), "
                    "vs redis-cli GET (whole processes)",
                    get1, redis_ns, 1e6, "ms", "");
    emit_rounds_row("vantrelclient get, mapped name, 500 more mapping files (compiled), vs "
                    "redis-cli GET (whole processes)",
                    get500, redis_ns, 1e6, "ms", "");
    emit_rounds_row("vantrelclient get, mapped name, 5000 more mapping files (compiled), vs "
                    "redis-cli GET (whole processes)",
                    get5000, redis_ns, 1e6, "ms", "<= 1.5");
    emit_rounds_row("fresh process's first mapped get (vantrelclient get), 5000 more mapping "
                    "files vs the name's file alone (compiled)",
                    get5000, get1, 1e6, "ms", "<= 1.2");
    emit_rounds_row("process loading the mapping tree from compiled forms, 5000 files vs 1 file",
                    load5000, load1, 1e6, "ms", "");
    emit_rounds_row("cold parse: process loading 500 mapping files (no form) vs xmllint --noout "
                    "(whole processes)",
                    parse_500, lint_500, 1e6, "ms", "<= 1.0");
    emit_rounds_row("cold parse: process loading 5000 mapping files (no form) vs xmllint "
                    "--noout (whole processes)",
                    parse_5000, lint_5000, 1e6, "ms", "<= 1.0");
    emit_rounds_row("in-process load from the forms, 5000 files: the whole load", load, {}, 1e6,
                    "ms");
    emit_rounds_row("in-process load from the forms, 5000 files: signature check (readdir + "
                    "stat per file)",
                    scan, {}, 1e6, "ms");
    emit_rounds_row("in-process load from the forms, 5000 files: the rest (map, check, build "
                    "100000 mappings at once)",
                    build, {}, 1e6, "ms");
    emit_rounds_row("in-process load from the forms, 1 file", load_one, {}, 1e6, "ms");
    (void)self;
    redis->stop();
    valstashd->stop();
    return 0;
}
