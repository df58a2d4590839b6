#!/usr/bin/env bash
# The fleet's rows of ./run bench: the fleet in a box (tools/vantrel-fleet/fleet.sh) with 1 and
# with 100 devices, the same desired push repeated ROUNDS times in each. Rows: the time to
# converge (100 against 1, medians, min..max beside them), the reported messages per device per
# change (against 1, the least there can be), a device's own change until it is in the reported
# document (against the bridge's report delay), the broker's resident memory (100 against 1).
# Needs root (namespaces). The whole box (broker, devices, controller) runs on CPUs this bench
# claims as the C++ benches do (a lock on /tmp/vantrel-bench-cpu-N.lock per CPU, held until it
# ends; FLEET_BENCH_CPUS of them, 4 unless set), so a bench running beside it does not share
# them; unpinned when fewer than 2 can be had.
#
#   fleet_bench.sh BIN_DIR [ignored benchmark arguments...]
set -uo pipefail
BIN=$1
ROUNDS=${FLEET_BENCH_ROUNDS:-5}
FLEET=$(dirname "$0")/../tools/vantrel-fleet/fleet.sh
[ -x "$FLEET" ] || FLEET=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)/tools/vantrel-fleet/fleet.sh
# Claims up to $1 of the CPUs this process may use, each by the lock the C++ benches take
# (bench/common/cpu_pin.cpp); the locks' descriptors stay open until the bench ends.
claim_cpus() {
    local want=$1 cpu fd
    claimed=()
    for cpu in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
                 awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'); do
        [ ${#claimed[@]} -ge "$want" ] && break
        exec {fd}>>"/tmp/vantrel-bench-cpu-$cpu.lock" || continue
        if flock -n "$fd"; then claimed+=("$cpu"); else exec {fd}>&-; fi
    done
}
claim_cpus "${FLEET_BENCH_CPUS:-4}"
if [ ${#claimed[@]} -ge 2 ]; then
    cpus=$(IFS=,; echo "${claimed[*]}")
    PIN=(taskset -c "$cpus")
    placement="CPUs $cpus"
else
    PIN=()
    placement="unpinned: ${#claimed[@]} CPU claimed"
fi
echo "fleet_bench: $placement" >&2
scenarios=$(for _ in $(seq "$ROUNDS"); do printf 'f1 '; done)
out=$(mktemp)
trap 'rm -f "$out" "$out".*' EXIT
for n in 1 100; do
    if ! "${PIN[@]}" "$FLEET" "$BIN" --devices $n --scenarios "$scenarios" --rows >"$out.$n" 2>&1; then
        cat "$out.$n" >&2
        echo "fleet_bench: the fleet of $n devices failed" >&2
        exit 1
    fi
    cat "$out.$n" >&2
done
stats() { # file key: "min median max"
    sed -n "s/^$2=//p" "$1" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
read -r min1 med1 max1 < <(stats "$out.1" F1_MS)
read -r min100 med100 max100 < <(stats "$out.100" F1_MS)
read -r minmsgs msgs maxmsgs < <(stats "$out.100" F4_MSGS)
read -r minown medown maxown < <(stats "$out.100" OWN_MS)
read -r minkb1 kb1 maxkb1 < <(stats "$out.1" F4_BROKER_KB)
read -r minkb100 kb100 maxkb100 < <(stats "$out.100" F4_BROKER_KB)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx\n", a / b; else print "-" }'; }
echo "ROW|fleet F1: converge 100 devices (${min100}..${max100}) vs 1 (${min1}..${max1}), $placement|$med100|$med1|ms|$(ratio "$med100" "$med1")|100 of 100 every round; within 10x of one device"
echo "ROW|fleet F4: reported messages per device per change (${minmsgs}..${maxmsgs}) vs the least|$msgs|1|msg|$(ratio "$msgs" 1)|at most 2x"
echo "ROW|fleet: a device's own change in its reported document (${minown}..${maxown}), $placement, vs report-delay-ms|$medown|200|ms|$(ratio "$medown" 200)|within the delay and a round trip"
echo "ROW|fleet F4: broker resident memory, 100 devices (${minkb100}..${maxkb100}) vs 1 (${minkb1}..${maxkb1})|$kb100|$kb1|KiB|$(ratio "$kb100" "$kb1")|printed"
