// The memory an import takes: a few megabytes of export, checked with --dry-run against the real
// vantreld holding every parameter the file names, must not cost the client more than a few
// times the file's size.
//
// What is measured is the client's peak resident size (the kernel's maximum RSS of the child,
// from wait4) minus the same figure for an import of an empty parameter list: the start-up, the
// libraries and the mapping tree cost the same in both, so the difference is what the file's
// entries cost. A release build must stay within 4x the file's size (./run bench reports that
// figure). Under AddressSanitizer every allocation carries a header and redzones and its
// shadow memory is resident too, so the bound there is 4x the file plus that overhead for the
// allocations an entry needs at most at once (measured: about 30 for the tree, the entry and
// the check's bookkeeping of one parameter); freed memory is reused at once (no quarantine), as
// in a release build. The 12x of a client that holds the whole document as a tree fails both.
#include "harness/process.h"
#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace h = vt::harness;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

constexpr int kGroups = 120;
constexpr int kPerGroup = 250;

// The definitions: kGroups groups of kPerGroup text parameters each.
std::string definitions()
{
    std::string d = "# many parameters, for the import's memory\n";
    char line[128];
    for (int g = 0; g < kGroups; ++g) {
        std::snprintf(line, sizeof line, "[group root.Bulk.G%03d]\n", g);
        d += line;
        for (int p = 0; p < kPerGroup; ++p) {
            std::snprintf(line, sizeof line, "Param%03d string \"value %03d of group %03d\"\n", p,
                          p, g);
            d += line;
        }
        d += "\n";
    }
    return d;
}

struct ClientRun {
    int status = -1;
    long max_rss_kib = 0;
};

// The client with args, standard output and error into files of dir; its exit status and peak
// resident size.
ClientRun run_client(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {h::binary_path("vantrelclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Freed memory goes back to use at once, as it does without the sanitizer.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0)
            env.emplace_back(*e);
    env.emplace_back("ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0");
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ClientRun r;
    pid_t pid = -1;
    const int err = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << err;
        return r;
    }
    int status = 0;
    struct rusage usage {};
    pid_t w;
    do
        w = wait4(pid, &status, 0, &usage);
    while (w < 0 && errno == EINTR);
    if (w != pid) {
        ADD_FAILURE() << "wait4 failed";
        return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.max_rss_kib = usage.ru_maxrss;
    return r;
}

TEST(ClientImportMemory, DryRunOfAFewMegabytesStaysWithinFourTimesTheFile)
{
    const std::string dir = h::make_temp_dir("importmem");
    h::write_file(dir + "/device.defs", definitions());
    auto daemon = h::Process::start_daemon({h::binary_path("vantreld"), "--definitions",
                                            dir + "/device.defs", "--state",
                                            dir + "/vantreld.state"});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_ready());

    ClientRun r = run_client(dir, {"export", "root.Bulk"});
    ASSERT_EQ(r.status, 0) << h::read_file(dir + "/err");
    const std::string file = dir + "/export.json";
    const std::string text = h::read_file(dir + "/out");
    h::write_file(file, text);
    const size_t entries = static_cast<size_t>(kGroups) * kPerGroup;
    ASSERT_GT(text.size(), size_t{2} << 20);

    const std::string empty = dir + "/empty.json";
    h::write_file(empty, "{\"group\": \"root.Bulk\", \"parameters\": []}\n");
    const ClientRun base = run_client(dir, {"import", "--dry-run", empty});
    ASSERT_EQ(base.status, 0) << h::read_file(dir + "/err");

    r = run_client(dir, {"import", "--dry-run", file});
    ASSERT_EQ(r.status, 0) << h::read_file(dir + "/err");
    EXPECT_EQ(h::read_file(dir + "/out"), "checked " + file + ": 0 would be written, " +
                                              std::to_string(entries) +
                                              " unchanged; nothing written (--dry-run)\n");

    const double used = static_cast<double>(r.max_rss_kib - base.max_rss_kib) * 1024.0;
    const double file_size = static_cast<double>(text.size());
    // ASan: a 16-byte header and at least 16 bytes of redzone per allocation, an eighth more
    // as shadow, for the allocations one entry holds at most at once.
    const double overhead = kAsan ? 30.0 * 40.0 * static_cast<double>(entries) : 0.0;
    const double bound = 4.0 * file_size + overhead;
    std::printf("import --dry-run of %zu bytes (%zu entries): %.1f MiB above the start (%.2fx the "
                "file), bound %.1f MiB%s\n",
                text.size(), entries, used / 1048576.0, used / file_size, bound / 1048576.0,
                kAsan ? " (AddressSanitizer)" : "");
    EXPECT_LE(used, bound) << "the import took " << used / file_size << "x the file's size";
    EXPECT_TRUE(h::ended_cleanly(*daemon));
}

} // namespace
