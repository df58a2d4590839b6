// Side-by-side measurement: each row of ./run bench is a figure of ours, the anchor it is
// compared with in the same run, and their ratio. Only the ratios are meant to be compared
// between machines; the absolute figures are printed for context.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vt::bench {

// Prints one result row in the form ./run bench collects:
//   ROW|label|ours|anchor|unit|ratio|goal
// ratio is ours / anchor ("-" when anchor is 0, for rows that are themselves an anchor).
void emit_row(const std::string& label, double ours, double anchor, const std::string& unit,
              const std::string& goal = "");

// Runs the registered Google Benchmark benchmarks (honouring the usual --benchmark_* flags)
// and returns the mean real time per iteration, in nanoseconds, by benchmark name.
std::map<std::string, double> run_benchmarks(int argc, char** argv);

// The lowest, middle and highest of repeated measurements.
struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values);

// For figures measured in alternating rounds registered as "<name>/round:<r>", r = 0..rounds-1:
// their values in round order, in nanoseconds (the rounds that ran).
std::vector<double> rounds_of(const std::map<std::string, double>& results, const std::string& name,
                              int rounds);

// One row of a figure and its anchor measured in alternating rounds (ours[r] and anchor[r] from
// round r): the figures of the round with the median ratio, so that a burst of load on a shared
// machine in one round decides nothing, and the label ends with the ratio's min / median / max
// over the rounds. With no anchor (empty), the median of ours and its spread. Every figure is
// divided by `scale` first (1000 for nanoseconds shown in microseconds).
void emit_rounds_row(const std::string& label, const std::vector<double>& ours,
                     const std::vector<double>& anchor, double scale, const std::string& unit,
                     const std::string& goal = "");

} // namespace vt::bench
