/*
 * Turns Google Benchmark runs into result rows on standard output. run_benchmarks() has a reporter
 * copy the good timings into a map keyed by benchmark name; rounds_of() picks one figure's rounds
 * out of that map, and emit_rounds_row() reduces them to a single row that emit_row() prints. The
 * map is the only link between measuring and reporting, so the names looked up must match the
 * names registered.
 */
#include "common/bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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
            // Failed runs and the aggregates of repetitions stay out of the map, so a failed round
            // is later absent from rounds_of().
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            // The adjusted time is in the run's own unit, so 2.5 us becomes 2.5 / 1e6 * 1e9 = 2500
            // ns.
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

Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    // With an even count the median is the upper of the two middle values: of four, the one at
    // index 2.
    return {values.front(), values[values.size() / 2], values.back()};
}

std::vector<double> rounds_of(const std::map<std::string, double>& results, const std::string& name,
                              int rounds)
{
    std::vector<double> out;
    for (int r = 0; r < rounds; ++r) {
        auto it = results.find(name + "/round:" + std::to_string(r));
        if (it != results.end())
            out.push_back(it->second);
    }
    return out;
}

void emit_rounds_row(const std::string& label, const std::vector<double>& ours,
                     const std::vector<double>& anchor, double scale, const std::string& unit,
                     const std::string& goal)
{
    char text[128];
    // Rounds are paired by index, so unequal counts give no ratio; a row is still printed, with
    // zeros and "-".
    if (ours.empty() || (!anchor.empty() && anchor.size() != ours.size())) {
        std::fprintf(stderr, "%s: rounds missing (%zu of ours, %zu of the anchor)\n", label.c_str(),
                     ours.size(), anchor.size());
        emit_row(label + "; rounds missing", 0, 0, unit, goal);
        return;
    }
    if (anchor.empty()) {
        const Spread s = spread(ours);
        std::snprintf(text, sizeof text, "; min %.3g / median %.3g / max %.3g %s of %zu rounds",
                      s.min / scale, s.median / scale, s.max / scale, unit.c_str(), ours.size());
        emit_row(label + text, s.median / scale, 0, unit, goal);
        return;
    }
    std::vector<size_t> order(ours.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto ratio = [&](size_t i) { return anchor[i] != 0 ? ours[i] / anchor[i] : 0.0; };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio(a) < ratio(b); });
    // order holds round indexes sorted by ratio: ratios 1.3, 1.1, 1.2 give 1, 2, 0, so mid is 2
    // and the row shows that round's own two figures.
    const size_t mid = order[order.size() / 2];
    std::snprintf(text, sizeof text, "; ratio min %.3f / median %.3f / max %.3f of %zu rounds",
                  ratio(order.front()), ratio(mid), ratio(order.back()), ours.size());
    emit_row(label + text, ours[mid] / scale, anchor[mid] / scale, unit, goal);
}

} // namespace vt::bench
