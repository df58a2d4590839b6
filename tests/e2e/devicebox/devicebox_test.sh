#!/usr/bin/env bash
# vantrel-sandbox end to end: the box's daemons answer a legacy and a mapped read, the example
# service's own changes reach a program through the cache, the command's exit status is the
# box's, and nothing the box started is left running afterwards, also when it is stopped with
# SIGTERM.
#
#   devicebox_test.sh BIN_DIR PARAM_TOOL
set -uo pipefail
BIN=$1
PARAM=$2
BOX=$BIN/vantrel-sandbox
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
expect_eq() { # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
# Tries of a condition polled every 0.05 s for a bound of N tries in an unsanitized build: scaled
# by the build (VANTREL_TEST_BUILD_SCALE, from CMake) and VANTREL_TEST_TIMEOUT_SCALE.
tries() { # n
    awk -v n="$1" -v b="${VANTREL_TEST_BUILD_SCALE:-1}" -v e="${VANTREL_TEST_TIMEOUT_SCALE:-1}" \
        'BEGIN { printf "%d\n", n * b * e }'
}
# Every pid in the file is gone.
expect_gone() { # file
    local pid
    [ -s "$1" ] || { fail "no pids were recorded in $1"; return; }
    for pid in $(cat "$1"); do
        if kill -0 "$pid" 2>/dev/null && [ "$(cat /proc/"$pid"/stat 2>/dev/null | cut -d' ' -f3)" != Z ]; then
            fail "process $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)) is still running"
        fi
    done
}

if ! "$BOX" -- true 2>"$WORK/probe.err"; then
    if grep -q "namespace" "$WORK/probe.err"; then
        echo "SKIP: $(cat "$WORK/probe.err")"
        exit 77
    fi
    fail "an empty box does not start: $(cat "$WORK/probe.err")"
fi

# A legacy name through the client.
out=$("$BOX" -- vantrelclient get root.Network.HostName 2>&1)
expect_eq "vantrelclient get in the box (status)" 0 $?
expect_eq "vantrelclient get in the box" camera-0001 "$out"

# Mapped names of every kind the service has, and a legacy one, through the library's front.
out=$("$BOX" -- "$PARAM" get root.Audio.Enabled root.Audio.Volume root.Audio.SampleRate \
    root.Audio.DeviceName root.Audio.Label root.Network.MTU root.Network.HostAlias \
    root.Event.E0.Enabled root.Event.E0.Delay root.Network.HostName 2>&1)
expect_eq "front reads (status)" 0 $?
expect_eq "front reads" "root.Audio.Enabled=yes
root.Audio.Volume=50
root.Audio.SampleRate=48000
root.Audio.DeviceName=Built-in microphone
root.Audio.Label=mic-1
root.Network.MTU=1500
root.Network.HostAlias=example-device
root.Event.E0.Enabled=no
root.Event.E0.Delay=0
root.Network.HostName=camera-0001" "$out"

# Writes reach the service; a change the service makes on its own (SIGUSR1 steps the volume by
# 10) reaches the next read, though the first read was cached; sync writes the values file.
mkdir "$WORK/keep"
cat >"$WORK/inside.sh" <<'INSIDE'
set -e
param=$1
echo "$VANTREL_SANDBOX_PIDS" >"$2"
"$param" set root.Audio.Volume 70
"$param" set root.Audio.Enabled no
"$param" get root.Audio.Volume
kill -USR1 "$VANTREL_EXAMPLE_SERVICE_PID"
for _ in $(seq "$3"); do
    v=$("$param" get root.Audio.Volume)
    [ "$v" = root.Audio.Volume=80 ] && break
    sleep 0.05
done
echo "$v"
"$param" get root.Audio.Enabled
"$param" sync
awk '/^\[/ { group = $0 } group == "[Audio]" && /^(Volume|Enabled)=/' \
    "$VANTREL_SANDBOX_DIR/example-service.values"
vantrelclient get root.Network.HostName
INSIDE
out=$("$BOX" --keep "$WORK/keep" -- bash "$WORK/inside.sh" "$PARAM" "$WORK/pids" "$(tries 100)" 2>&1)
expect_eq "writes and changes (status)" 0 $?
expect_eq "writes and changes" "root.Audio.Volume=70
root.Audio.Volume=80
root.Audio.Enabled=no
Enabled=false
Volume=80
camera-0001" "$out"
expect_gone "$WORK/pids"
grep -q "vantreld.*Serving" "$WORK/keep/syslog" ||
    fail "the captured system log has no vantreld start: $(cat "$WORK/keep/syslog")"
grep -q "valstashd.*Serving" "$WORK/keep/syslog" ||
    fail "the captured system log has no valstashd start"

# The exit status is the command's, and a mapped name the service does not know is an error.
"$BOX" -- sh -c 'exit 7'
expect_eq "exit status of the command" 7 $?
"$BOX" -- "$PARAM" get root.Audio.NoSuchThing >/dev/null 2>&1
expect_eq "an unknown name" 1 $?

# SIGTERM to the box stops the command and everything else.
rm -f "$WORK/pids"
"$BOX" -- sh -c 'echo "$VANTREL_SANDBOX_PIDS" >"$1.tmp" && mv "$1.tmp" "$1" && exec sleep 60' sh \
    "$WORK/pids" &
box=$!
for _ in $(seq "$(tries 200)"); do
    [ -s "$WORK/pids" ] && break
    sleep 0.05
done
[ -s "$WORK/pids" ] || fail "the box did not run its command (no pids recorded) before SIGTERM"
kill -TERM "$box"
wait "$box"
expect_eq "status after SIGTERM" 143 $?
expect_gone "$WORK/pids"

# A box that cannot be set up says so with status 125; a wrong command line is status 2.
"$BOX" --definitions /nonexistent.defs -- true 2>/dev/null
expect_eq "missing definitions" 125 $?
"$BOX" --bogus 2>/dev/null
expect_eq "unknown option" 2 $?

[ $failures -eq 0 ] && echo "all devicebox checks passed"
exit $((failures > 0))
