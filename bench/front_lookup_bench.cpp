// The front's read of a legacy (unmapped) name with a mapping tree of 0, 500 and 5,000 mapping
// files loaded, against legacy_cli_getCustomParam of the same name, in the same run. Both go to
// the same vantreld; the difference is what the front adds: the registry's lookup that finds the
// name unmapped, under the registry lock.
//
// The client (this process) and vantreld each run on a CPU of their own. The two sides alternate
// in short blocks within each round, so that load on a shared machine falls on both alike; the
// row gives the round with the median ratio and the lowest and highest ratio of all rounds.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/vantreld.h"

#include "harness/process.h"
#include "harness/sandbox.h"

#include <vantrel/front.h>
#include <vantrel/legacy.h>
#include <vantrel/registry.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kName = "root.Network.HostName";
constexpr const char* kValue = "camera-0001";
constexpr int kRounds = 9;
constexpr int kBlocks = 8;       // blocks per side and round
constexpr int kBlockCalls = 500; // calls per block

// One mapping file: a static group and a dynamic group of a service of its own, as a device
// with many installed services has them.
std::string mapping_file(int i)
{
    const std::string g = "Service" + std::to_string(i);
    const std::string svc = "com.example." + g;
    const std::string obj = "/com/example/" + g;
    std::string x = "<legacymappings>\n  <group name=\"root." + g + "\">\n";
    for (int k = 0; k < 4; ++k) {
        const std::string name = "Param" + std::to_string(k);
        x += "    <parameter name=\"" + name + "\"><property dbus=\"" + svc + "\" object=\"" + obj +
             "\" interface=\"" + svc + ".Config\" name=\"" + name +
             "\"><type type=\"string\"/></property></parameter>\n";
    }
    x += "  </group>\n  <dynamicgroup name=\"root." + g + ".Profile.I\">\n";
    for (const char* m : {"listmethod", "addmethod", "removemethod", "getmethod", "setmethod"})
        x += std::string("    <") + m + " dbus=\"" + svc + "\" object=\"" + obj + "/Profiles\"/>\n";
    x += "    <parameter name=\"Field0\"><type type=\"int\"/></parameter>\n";
    x += "  </dynamicgroup>\n</legacymappings>\n";
    return x;
}

void install_mapping_files(int count)
{
    for (const auto& entry : std::filesystem::directory_iterator(vt::harness::kUsrMappingDir))
        std::filesystem::remove(entry.path());
    for (int i = 0; i < count; ++i)
        vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/service" +
                                    std::to_string(i) + ".xml",
                                mapping_file(i));
}

using Get = char* (*)(const char*, Options*, int*);

// Nanoseconds per call over one block; negative when a call fails or answers wrongly.
double block_ns(Get get, Options* o)
{
    auto t0 = Clock::now();
    for (int i = 0; i < kBlockCalls; ++i) {
        int err = 0;
        char* v = get(kName, o, &err);
        const bool right = err == 0 && v && std::string(v) == kValue;
        g_free(v);
        if (!right)
            return -1;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBlockCalls;
}

struct Round {
    double ours_ns, anchor_ns;
    double ratio() const { return ours_ns / anchor_ns; }
};

bool measure(std::vector<Round>* rounds)
{
    Options o;
    legacy_cli_resetOptions(&o);
    for (int r = 0; r < kRounds; ++r) {
        double ours = 0, anchor = 0;
        for (int b = 0; b < kBlocks; ++b) {
            double x = block_ns(cli_getCustomParam, &o);
            double y = block_ns(legacy_cli_getCustomParam, &o);
            if (x < 0 || y < 0)
                return false;
            ours += x;
            anchor += y;
        }
        rounds->push_back({ours / kBlocks, anchor / kBlocks});
    }
    return true;
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    const std::vector<int> cpus = vt::bench::allowed_cpus();
    const bool pinned = cpus.size() >= 2;
    // vantreld inherits the CPU it is started on; the client then moves to another one.
    if (pinned && !vt::bench::pin_to_cpu(cpus[1])) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", cpus[1]);
        return 1;
    }
    auto daemon = vt::bench::start_vantreld(vt::test::device_defs(),
                                            vt::harness::make_temp_dir("state") + "/state");
    if (!daemon)
        return 1;
    if (pinned && !vt::bench::pin_to_cpu(cpus[0])) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", cpus[0]);
        return 1;
    }
    const std::string placement = pinned ? "client CPU " + std::to_string(cpus[0]) +
                                               ", vantreld CPU " + std::to_string(cpus[1])
                                         : std::string("unpinned: one CPU");

    for (int files : {0, 500, 5000}) {
        legacymapping_cleanup();
        install_mapping_files(files);
        // The flags of a program that never calls the init itself: the tree is released when
        // idle, so every lookup also keeps the release timer up to date.
        if (!cli_init_legacymapping(1, 0, 1)) {
            std::fprintf(stderr, "the mapping tree did not load\n");
            return 1;
        }
        std::vector<Round> rounds;
        if (!measure(&rounds)) {
            std::fprintf(stderr, "a read of %s failed\n", kName);
            return 1;
        }
        std::sort(rounds.begin(), rounds.end(),
                  [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
        const Round& mid = rounds[rounds.size() / 2];
        char spread[96];
        std::snprintf(spread, sizeof spread, "ratio min %.3f / median %.3f / max %.3f of %d rounds",
                      rounds.front().ratio(), mid.ratio(), rounds.back().ratio(), kRounds);
        std::fprintf(stderr, "%d mapping files: %s (%s)\n", files, spread, placement.c_str());
        vt::bench::emit_row("front cli_getCustomParam, legacy name, " + std::to_string(files) +
                                " mapping files loaded vs legacy_cli_getCustomParam; " + spread,
                            mid.ours_ns / 1000.0, mid.anchor_ns / 1000.0, "us",
                            files == 5000 ? "<= 1.05" : "");
    }
    legacymapping_cleanup();
    install_mapping_files(0);
    daemon->stop();
    return 0;
}
