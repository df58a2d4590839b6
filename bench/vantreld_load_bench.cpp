// vantreld's start-up as the device grows: the cost of reading the definitions and of restoring
// the state file, each against its anchor in the same run.
//
// Start-up: `vantreld --check` of 100,000 parameters spread over 100 definition files against
// the same parameters in one file; reading is meant to cost the parameters, not the number of
// files they come in. Memory: the daemon's resident set once it serves those parameters after a
// restart with a state file in which every value differs from its default, against a fresh start
// without a state file; restoring is meant to cost the values, not a second store.
// Each figure is the median of several runs; the spread is printed with the row.
#include "common/bench.h"
#include "common/vantreld.h"

#include "harness/process.h"
#include "harness/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kParams = 100000;
constexpr int kPerGroup = 100;
constexpr int kFiles = 100;
constexpr int kTimedRuns = 5;
constexpr int kRssRuns = 3;

std::string param_name(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "P%06d", i);
    return buf;
}

std::string group_name(int i)
{
    return "root.G" + std::to_string(i / kPerGroup);
}

// The definitions of parameters [from, to), whole groups of kPerGroup each.
std::string definitions(int from, int to)
{
    std::string defs;
    for (int i = from; i < to; ++i) {
        if (i % kPerGroup == 0)
            defs += "[group " + group_name(i) + "]\n";
        defs += param_name(i) + " string \"default-value-" + param_name(i) + "\"\n";
    }
    return defs;
}

// A state file as the daemon writes it, in which every parameter holds another value.
std::string full_state()
{
    std::string text = "# vantreld state: values that differ from their defaults.\n";
    for (int i = 0; i < kParams; ++i)
        text += "value \"" + group_name(i) + "." + param_name(i) + "\" \"changed-value-" +
                param_name(i) + "\"\n";
    return text + "end\n";
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Seconds that `vantreld --check PATH` takes, one value per run; empty when a run failed.
std::vector<double> time_check(const std::string& path)
{
    std::vector<double> seconds;
    for (int r = 0; r < kTimedRuns; ++r) {
        auto t0 = Clock::now();
        auto out = vt::harness::run({vt::harness::binary_path("vantreld"), "--check", path}, {},
                                    nullptr, std::chrono::seconds(300));
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (out.status != 0) {
            std::fprintf(stderr, "vantreld --check %s failed:\n%s\n", path.c_str(),
                         out.output.substr(0, 2000).c_str());
            return {};
        }
        seconds.push_back(s);
    }
    return seconds;
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The resident set in KiB of a daemon serving defs with the state file state (absent: a fresh
// start), once its socket answers and its heap has settled; -1 on failure.
double serving_rss(const std::string& defs, const std::string& state)
{
    auto daemon = vt::bench::start_vantreld(defs, state, std::chrono::seconds(120));
    if (!daemon)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long kib = rss_kib(daemon->pid());
    // SIGKILL: a save at SIGTERM would write the state that the next run is meant to start from.
    daemon->stop(9);
    return static_cast<double>(kib);
}

std::string spread_text(const Spread& s, const char* unit)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "min %.3g / median %.3g / max %.3g %s of %d runs", s.min,
                  s.median, s.max, unit, kTimedRuns);
    return buf;
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    const std::string dir = vt::harness::make_temp_dir("vantreld-load");
    const std::string one = dir + "/one.defs";
    const std::string many = dir + "/many";
    vt::harness::write_file(one, definitions(0, kParams));
    if (std::system(("mkdir -p '" + many + "'").c_str()) != 0)
        return 1;
    const int per_file = kParams / kFiles;
    for (int f = 0; f < kFiles; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/part%03d.defs", f);
        vt::harness::write_file(many + name, definitions(f * per_file, (f + 1) * per_file));
    }

    std::vector<double> t_one = time_check(one);
    std::vector<double> t_many = time_check(many);
    if (t_one.empty() || t_many.empty())
        return 1;
    Spread s_one = spread_of(t_one), s_many = spread_of(t_many);
    std::fprintf(stderr, "--check, 1 file: %s\n--check, %d files: %s\n",
                 spread_text(s_one, "s").c_str(), kFiles, spread_text(s_many, "s").c_str());
    vt::bench::emit_row("vantreld --check of 100,000 parameters from 100 files vs from 1 file; " +
                            spread_text(s_many, "s"),
                        s_many.median, s_one.median, "s", "<= 1.5");

    const std::string state_full = dir + "/full.state";
    vt::harness::write_file(state_full, full_state());
    std::vector<double> fresh, restored;
    for (int r = 0; r < kRssRuns; ++r) {
        double a = serving_rss(one, dir + "/absent.state");
        // Each run gets its own copy: a state the daemon found unreadable would be moved aside.
        const std::string state = dir + "/restored" + std::to_string(r) + ".state";
        vt::harness::write_file(state, vt::harness::read_file(state_full));
        double b = serving_rss(one, state);
        if (a <= 0 || b <= 0)
            return 1;
        fresh.push_back(a / 1024);
        restored.push_back(b / 1024);
    }
    Spread s_fresh = spread_of(fresh), s_restored = spread_of(restored);
    std::fprintf(stderr,
                 "RSS fresh: %.1f..%.1f MiB, after a restart with a full state: %.1f..%.1f MiB\n",
                 s_fresh.min, s_fresh.max, s_restored.min, s_restored.max);
    vt::bench::emit_row(
        "vantreld RSS at 100,000 parameters after a restart with every value in the state file "
        "vs a fresh start (median of 3)",
        s_restored.median, s_fresh.median, "MiB", "<= 1.2");
    return 0;
}
