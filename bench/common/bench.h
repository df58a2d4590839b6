// Side-by-side measurement: each row of ./run bench is a figure of ours, the anchor it is
// compared with in the same run, and their ratio. Only the ratios are meant to be compared
// between machines; the absolute figures are printed for context.
#pragma once

#include <map>
#include <string>

namespace vt::bench {

// Prints one result row in the form ./run bench collects:
//   ROW|label|ours|anchor|unit|ratio|goal
// ratio is ours / anchor ("-" when anchor is 0, for rows that are themselves an anchor).
void emit_row(const std::string& label, double ours, double anchor, const std::string& unit,
              const std::string& goal = "");

// Runs the registered Google Benchmark benchmarks (honouring the usual --benchmark_* flags)
// and returns the mean real time per iteration, in nanoseconds, by benchmark name.
std::map<std::string, double> run_benchmarks(int argc, char** argv);

// For figures measured in alternating rounds registered as "<name>/round:<r>", r = 0..rounds-1:
// the best (lowest) of them, so that a burst of load on a shared machine does not decide a ratio.
// 0 when no round of that name ran.
double best_of_rounds(const std::map<std::string, double>& results, const std::string& name,
                      int rounds);

} // namespace vt::bench
