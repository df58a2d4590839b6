#!/usr/bin/env bash
# A short tour of libvantrel: the parameter daemon with the example definitions, driven by the
# command-line client.
#
#   examples/demo.sh [BUILD_DIR]      (./run demo builds into build-demo/ and calls this)
#
# Everything runs inside a private mount namespace (unshare -m as root, unshare -Urm otherwise)
# with a /run of its own, so the host's paths are never touched. Everything started here is
# stopped on exit, also on Ctrl-C.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-demo}" && pwd)
BIN=$BUILD/bin
DEFS=$ROOT/examples/device.defs

bold() { printf '\033[1m%s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

for prog in vantreld vantrelclient; do
    [ -x "$BIN/$prog" ] || die "$BIN/$prog is missing: build first (./run demo does)"
done
[ -r "$DEFS" ] || die "$DEFS is missing"

# --- enter the sandbox ------------------------------------------------------------------------
if [ "${VANTREL_DEMO_IN_SANDBOX:-}" != 1 ]; then
    export VANTREL_DEMO_IN_SANDBOX=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --mount --propagation private -- "$0" "$BUILD"
    fi
    exec unshare --user --map-root-user --mount --propagation private -- "$0" "$BUILD" ||
        die "cannot make a private namespace (are user namespaces allowed here?)"
fi

# The sandbox gets a /run of its own (a tmpfs that ends with the namespace): /run/vantrel holds
# the daemon's socket, /run/vantrel-demo its state and log. Nothing is left on the host.
mount -t tmpfs -o mode=0755 vantrel-demo /run 2>/dev/null || die "cannot mount a private /run"
mkdir -p /run/vantrel /run/vantrel-demo
WORK=/run/vantrel-demo
DAEMON_PID=""

stop_daemon() {
    if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
        kill -TERM "$DAEMON_PID" 2>/dev/null || true
        wait "$DAEMON_PID" 2>/dev/null || true
    fi
    DAEMON_PID=""
}
trap stop_daemon EXIT
trap 'trap - INT TERM HUP; echo; echo "demo: interrupted, stopping vantreld"; stop_daemon; exit 130' INT TERM HUP

# Should this script die without running its traps, the daemon is told by the kernel.
PDEATH=()
if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then
    PDEATH=(setpriv --pdeathsig TERM --)
fi

start_daemon() {
    "${PDEATH[@]}" "$BIN/vantreld" --stderr --definitions "$DEFS" --state "$WORK/vantreld.state" \
        >>"$WORK/vantreld.log" 2>&1 &
    DAEMON_PID=$!
    for _ in $(seq 100); do
        [ -S /run/vantrel/vantrelsocket ] && "$BIN/vantrelclient" --quiet groups root >/dev/null 2>&1 &&
            return 0
        kill -0 "$DAEMON_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$WORK/vantreld.log" >&2
    die "vantreld did not start"
}

# Shows a command and its output; a refusal is part of the tour, so its status is shown too.
client() {
    printf '\n  \033[36m$ vantrelclient %s\033[0m\n' "$*"
    local status
    set +e
    "$BIN/vantrelclient" "$@" 2>&1 | sed 's/^/    /'
    status=${PIPESTATUS[0]}
    set -e
    [ "$status" -eq 0 ] || printf '    \033[33m(exit status %d)\033[0m\n' "$status"
}
# The same with VALUE on standard input.
client_stdin() {
    local value=$1 status
    shift
    printf '\n  \033[36m$ echo %s | vantrelclient %s\033[0m\n' "$value" "$*"
    set +e
    echo "$value" | "$BIN/vantrelclient" "$@" 2>&1 | sed 's/^/    /'
    status=${PIPESTATUS[1]}
    set -e
    [ "$status" -eq 0 ] || printf '    \033[33m(exit status %d)\033[0m\n' "$status"
}
step() { printf '\n'; bold "== $*"; }

# --- the tour ---------------------------------------------------------------------------------
bold "libvantrel demo: the parameter daemon vantreld and the client vantrelclient"
echo "Everything runs in a private mount namespace: /run/vantrel and the daemon's state exist"
echo "only there, and vanish when the demo ends."

step "Start vantreld with the example definitions ($(basename "$DEFS"))"
start_daemon
echo "  vantreld is running (pid $DAEMON_PID), listening on /run/vantrel/vantrelsocket"

step "Groups and parameters"
client groups root
client list root.Network
client get root.Network.HostName root.Network.IPAddress

step "Write a value and read it back"
client set root.Network.HostName demo-camera
echo "    (no output: done; every refusal has its own message and exit status)"
client get root.Network.HostName
printf '\n  A value can also come from standard input (-):\n'
client_stdin Mon set root.Time.SyncDay -
client get root.Time.SyncDay

step "Every value is checked by its type: 300.1.2.3 is no IP address"
client set root.Network.IPAddress 300.1.2.3
client get root.Network.IPAddress
printf '\n  The type option of a parameter narrows it further, here the values an int may take:\n'
client option root.Image.I0.Appearance.Rotation type
printf '\n  and the daemon holds every value to it: 45 is refused, the value stays as it was:\n'
client set root.Image.I0.Appearance.Rotation 45
client get root.Image.I0.Appearance.Rotation

step "Access control: user 4242 (not in group admin) may read root.Network, not write it"
client --uid 4242 get root.Network.HostName
client --uid 4242 set root.Network.HostName intruder
printf '\n  Constant parameters refuse every write, even root'"'"'s:\n'
client set root.Brand.ProdNbr Q9999

step "Dynamic groups: create an instance from its template, then delete it"
client groups root.Image
client create root.Image ImageSource
client list root.Image.I1
client set root.Image.I1.Appearance.Rotation 90
client get root.Image.I1.Appearance.Rotation
client delete root.Image.I1
client groups root.Image

step "Machine-readable output"
client --json get root.Network.HostName root.Image.I0.Name

step "Sync, restart the daemon, and the value is still there"
client sync
echo "  stopping vantreld (pid $DAEMON_PID) ..."
stop_daemon
start_daemon
echo "  vantreld started again (pid $DAEMON_PID)"
client get root.Network.HostName

step "Done"
echo "  'vantrelclient --help' lists every command; docs/vantrelclient.1.md is its manual."
echo "  Everything started here is stopped now."
