#!/usr/bin/env bash
# vantreld.service, valstashd.service, vantrel-twin.service and
# vantrel-httpd.service as shipped (packaging/): systemd-analyze verify, with the
# built daemons at their ExecStart paths and the machine's own units beside them in a scratch
# root, reports nothing; systemd-analyze security rates each unit's exposure below that of the
# machine's systemd-journald.service. Skipped (77) without systemd-analyze.
#
#   units_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$1
SOURCE=$2
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed (package systemd)"
    exit 77
fi
units=(vantreld valstashd vantrel-twin vantrel-httpd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# verify: unknown keys, bad values, missing programs, dependencies that do not resolve.
mkdir -p "$scratch/usr/sbin" "$scratch/etc/systemd/system" "$scratch/lib/systemd"
cp -r /lib/systemd/system "$scratch/lib/systemd/"
for unit in "${units[@]}"; do
    cp "$BUILD/bin/$unit" "$scratch/usr/sbin/$unit"
    cp "$SOURCE/packaging/$unit.service" "$scratch/etc/systemd/system/"
done
out=$(systemd-analyze verify --root="$scratch" --man=no "${units[@]/%/.service}" 2>&1)
status=$?
[ $status -eq 0 ] || fail "systemd-analyze verify: status $status"
[ -z "$out" ] || fail "systemd-analyze verify reports: $out"

# A unit with a misspelt key is reported: the check above can fail.
sed 's/^ProtectHome=/ProtectHomes=/' "$SOURCE/packaging/vantreld.service" \
    >"$scratch/etc/systemd/system/vantreld.service"
out=$(systemd-analyze verify --root="$scratch" --man=no vantreld.service 2>&1)
grep -q "Unknown key 'ProtectHomes'" <<<"$out" || fail "a misspelt key is not reported: $out"

# security: the overall exposure, 0.0 (closed) to 10.0 (exposed).
exposure() { # unit file
    systemd-analyze security --offline=yes --no-pager "$1" 2>/dev/null |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
}
journald=/lib/systemd/system/systemd-journald.service
reference=10.0
if [ -f "$journald" ]; then
    reference=$(exposure "$journald")
    echo "systemd-journald.service: $reference"
else
    echo "note: no systemd-journald.service on this machine; the bound is 10.0"
fi
for unit in "${units[@]}"; do
    score=$(exposure "$SOURCE/packaging/$unit.service")
    echo "$unit.service: ${score:-none}"
    [ -n "$score" ] || { fail "$unit.service: no exposure level"; continue; }
    awk -v a="$score" -v b="$reference" 'BEGIN { exit !(a < b) }' ||
        fail "$unit.service: exposure $score is not below systemd-journald's $reference"
done

# The unit of before (root, every capability, no system-call filter) rated 7.0: the comparison
# tells the two apart.
printf '[Service]\nExecStart=/usr/sbin/vantreld\nProtectSystem=strict\nPrivateTmp=yes\n' \
    >"$scratch/open.service"
open=$(exposure "$scratch/open.service")
awk -v a="$open" -v b="$reference" 'BEGIN { exit !(a >= b) }' ||
    fail "an open unit rates $open, below systemd-journald's $reference"

[ $failures -eq 0 ] && echo "units_test: all checks passed"
exit $((failures > 0))
