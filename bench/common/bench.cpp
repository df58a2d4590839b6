#include "common/bench.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace vt::bench {
namespace {

class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    explicit CollectingReporter(std::map<std::string, double>& out) : out_(out) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            double ns =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
            out_[r.benchmark_name()] = ns;
        }
    }

  private:
    std::map<std::string, double>& out_;
};

} // namespace

void emit_row(const std::string& label, double ours, double anchor, const std::string& unit,
              const std::string& goal)
{
    char ratio[32] = "-";
    if (anchor != 0)
        std::snprintf(ratio, sizeof ratio, "%.3f", ours / anchor);
    std::printf("ROW|%s|%.6g|%.6g|%s|%s|%s\n", label.c_str(), ours, anchor, unit.c_str(), ratio,
                goal.c_str());
    std::fflush(stdout);
}

std::map<std::string, double> run_benchmarks(int argc, char** argv)
{
    std::map<std::string, double> results;
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return results;
}

double best_of_rounds(const std::map<std::string, double>& results, const std::string& name,
                      int rounds)
{
    double b = 0;
    for (int r = 0; r < rounds; ++r) {
        auto it = results.find(name + "/round:" + std::to_string(r));
        if (it != results.end() && (b == 0 || it->second < b))
            b = it->second;
    }
    return b;
}

} // namespace vt::bench
