#!/usr/bin/env bash
# ./run bench: the release build in build-release/, every benchmark, and one table of their rows
# (each figure against its anchor, the ratio and the goal).
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BENCH_PKGS=(libbenchmark-dev redis-server redis-tools libxml2-utils)

ensure_packages "${BASE_PKGS[@]}" "${BENCH_PKGS[@]}"
log "release build in build-release/"
configure build-release -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON
build build-release
# Each benchmark's whole output (stdout and stderr) is kept in build-release/bench-logs/NAME.log
# and shown once it has ended; the rows are taken from the log.
logs=build-release/bench-logs
mkdir -p "$logs"
rows="$logs/rows"
: >"$rows"
for b in build-release/bench/bench_*; do
    [ -x "$b" ] || continue
    name=$(basename "$b")
    log "$name (log: $logs/$name.log)"
    "$b" --benchmark_min_time=0.2 --benchmark_color=false >"$logs/$name.log" 2>&1 || true
    cat "$logs/$name.log" >&2
    sed -n 's/^.*\(ROW|\)/\1/p' "$logs/$name.log" >>"$rows"
done
echo
printf '%-72s %14s %14s %-6s %8s  %s\n' "row" "ours" "anchor" "unit" "ratio" "goal"
printf '%.0s-' {1..130}; echo
while IFS='|' read -r _ label ours anchor unit ratio goal; do
    printf '%-72s %14s %14s %-6s %8s  %s\n' "$label" "$ours" "$anchor" "$unit" "$ratio" "$goal"
done <"$rows"
echo
echo "logs: $logs/ (rows: $rows)"
