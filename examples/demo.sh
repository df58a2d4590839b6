#!/usr/bin/env bash
# A short tour of libvantrel, in two parts. First the legacy parameter daemon alone, with the
# example definitions, driven by the command-line client. Then the whole system in the device in
# a box (vantrel-sandbox): a private system bus with the example D-Bus configuration service,
# the cache service valstashd and vantreld, where mapped and legacy names work alike, and a C
# program built against the installed tree reads and writes both.
#
#   examples/demo.sh [BUILD_DIR]      (./run demo builds into build-demo/ and calls this)
#
# Environment: CC, the compiler for the example program (default cc; it may carry flags);
# VANTREL_DEMO_TIMEOUT, the seconds a step may wait for the daemon or an event (default 10).
#
# Every step checks what it shows: a command that does not do what the step says stops the
# demo with status 1. Everything runs in private mount namespaces (no root needed where user
# namespaces are allowed), so the host's /run and mapping directories are never touched, and
# everything started here is stopped on exit, also on Ctrl-C.
#
# The script runs itself again for each part: --legacy-part inside its own namespace,
# --box-part inside vantrel-sandbox.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
PART=main
case ${1:-} in
    --legacy-part | --box-part) PART=${1#--}; shift ;;
esac
BUILD=$(cd "${1:-$ROOT/build-demo}" && pwd)
BIN=$BUILD/bin
DEFS=$ROOT/examples/device.defs

bold() { printf '\033[1m%s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }
note() { printf '  %s\n' "$*"; }

# --- showing and checking ---------------------------------------------------------------------
# show runs a command and shows it with its output; the output and exit status are kept for the
# checks after it. A non-zero status is part of the tour only when status_is expects it: else
# the demo stops at the next command (or at the end of its part).
LAST_CMD="" LAST_OUT="" LAST_STATUS=0 CHECKED=1

failed() {
    printf '\n\033[31mdemo: step failed: %s\033[0m\n' "$*" >&2
    exit 1
}
settle() {
    [ "$CHECKED" -eq 1 ] || failed "'$LAST_CMD' ended with exit status $LAST_STATUS"
}
show() { # shown-text command [arg]...
    settle
    local text=$1
    shift
    printf '\n  \033[36m$ %s\033[0m\n' "$text"
    set +e
    LAST_OUT=$("$@" 2>&1)
    LAST_STATUS=$?
    set -e
    [ -z "$LAST_OUT" ] || printf '%s\n' "$LAST_OUT" | sed 's/^/    /'
    [ "$LAST_STATUS" -eq 0 ] || printf '    \033[33m(exit status %d)\033[0m\n' "$LAST_STATUS"
    LAST_CMD=$text
    CHECKED=$((LAST_STATUS == 0 ? 1 : 0))
}
status_is() { # status
    [ "$LAST_STATUS" -eq "$1" ] || failed "'$LAST_CMD' ended with exit status $LAST_STATUS, not $1"
    CHECKED=1
}
# The last output has a line matching (shows) or none matching (lacks) the extended regex.
shows() {
    grep -qE -- "$1" <<<"$LAST_OUT" || failed "'$LAST_CMD' shows no line matching /$1/"
}
lacks() {
    ! grep -qE -- "$1" <<<"$LAST_OUT" || failed "'$LAST_CMD' shows a line matching /$1/"
}
step() {
    settle
    printf '\n'
    bold "== $*"
}

VANTRELCLIENT=vantrelclient
client() { show "vantrelclient $*" "$VANTRELCLIENT" "$@"; }
with_stdin() { # value command [arg]...
    local value=$1
    shift
    printf '%s\n' "$value" | "$@"
}
# The same with VALUE on standard input.
client_stdin() {
    local value=$1
    shift
    show "echo $value | vantrelclient $*" with_stdin "$value" "$VANTRELCLIENT" "$@"
}

# How long a step may wait for the daemon to start or for an event to show.
WAIT_SECONDS=${VANTREL_DEMO_TIMEOUT:-10}
[[ $WAIT_SECONDS =~ ^[1-9][0-9]*$ ]] || WAIT_SECONDS=10

# Waits up to WAIT_SECONDS for a line matching the extended regex in FILE.
wait_for_line() { # file regex what
    for _ in $(seq $((WAIT_SECONDS * 20))); do
        grep -qE -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    failed "$3 did not happen within $WAIT_SECONDS seconds (no /$2/ in $1)"
}

# --- part 1: the legacy parameter daemon alone ------------------------------------------------
legacy_part() {
    VANTRELCLIENT=$BIN/vantrelclient
    # The namespace gets a /run of its own (a tmpfs that ends with it): /run/vantrel holds the
    # daemon's socket, /run/vantrel-demo its state and log. Nothing is left on the host.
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

    # vantreld says READY=1 when it serves, through the service manager's notify protocol; the
    # box's helper plays the manager and writes "ready" (or "ended") to a FIFO read here.
    start_daemon() {
        local fifo=$WORK/vantreld.ready line="" ready_fd
        rm -f "$fifo"
        mkfifo -m 0600 "$fifo" || die "cannot make $fifo"
        exec {ready_fd}<>"$fifo"
        "${PDEATH[@]}" "$BIN/vantrel-sandbox-helper" notify-exec "$fifo" -- \
            "$BIN/vantreld" --stderr --definitions "$DEFS" --state "$WORK/vantreld.state" \
            >>"$WORK/vantreld.log" 2>&1 &
        DAEMON_PID=$!
        read -r -t "$WAIT_SECONDS" -u "$ready_fd" line || true
        exec {ready_fd}<&-
        rm -f "$fifo" "$fifo.notify"
        [ "$line" = ready ] && return 0
        cat "$WORK/vantreld.log" >&2
        [ "$line" = ended ] && die "vantreld ended before it served"
        die "vantreld did not serve within $WAIT_SECONDS seconds"
    }

    bold "Part 1: the parameter daemon vantreld and the client vantrelclient"
    echo "Everything runs in a private mount namespace: /run/vantrel and the daemon's state exist"
    echo "only there, and vanish when this part ends."

    step "Start vantreld with the example definitions ($(basename "$DEFS"))"
    start_daemon
    echo "  vantreld is running (pid $DAEMON_PID), listening on /run/vantrel/vantrelsocket"

    step "Groups and parameters"
    client groups root
    shows '^root\.Network$'
    client list root.Network
    shows '^root\.Network\.HostName +string +hostname$'
    client get root.Network.HostName root.Network.IPAddress
    shows '^root\.Network\.HostName=camera-0001$'
    shows '^root\.Network\.IPAddress=192\.168\.0\.90$'

    step "Write a value and read it back"
    client set root.Network.HostName demo-camera
    echo "    (no output: done; every refusal has its own message and exit status)"
    client get root.Network.HostName
    shows '^demo-camera$'
    printf '\n  A value can also come from standard input (-):\n'
    client_stdin Mon set root.Time.SyncDay -
    client get root.Time.SyncDay
    shows '^Mon$'

    step "Every value is checked by its type: 300.1.2.3 is no IP address"
    client set root.Network.IPAddress 300.1.2.3
    status_is 7
    client get root.Network.IPAddress
    shows '^192\.168\.0\.90$'
    printf '\n  The type option of a parameter narrows it further, here the values an int may take:\n'
    client option root.Image.I0.Appearance.Rotation type
    shows '^int:range=0,90,180,270$'
    printf '\n  and the daemon holds every value to it: 45 is refused, the value stays as it was:\n'
    client set root.Image.I0.Appearance.Rotation 45
    status_is 7
    client get root.Image.I0.Appearance.Rotation
    shows '^0$'

    step "Access control: user 4242 (not in group admin) may read root.Network, not write it"
    client --uid 4242 get root.Network.HostName
    shows '^demo-camera$'
    client --uid 4242 set root.Network.HostName intruder
    status_is 6
    printf '\n  Constant parameters refuse every write, even root'"'"'s:\n'
    client set root.Brand.ProdNbr Q9999
    status_is 8

    step "Dynamic groups: create an instance from its template, then delete it"
    client groups root.Image
    shows '^root\.Image\.I0$'
    client create root.Image ImageSource
    shows '^I1$'
    client list root.Image.I1
    shows '^root\.Image\.I1\.Appearance\.Rotation '
    client set root.Image.I1.Appearance.Rotation 90
    client get root.Image.I1.Appearance.Rotation
    shows '^90$'
    client delete root.Image.I1
    client groups root.Image
    lacks 'root\.Image\.I1'

    step "A network change set: rolled back unless confirmed, then confirmed"
    note "Address, mask and router change together or not at all: one change set. With"
    note "--confirm the daemon rolls it back after the seconds given unless it is confirmed,"
    note "so a change that cuts the device off undoes itself."
    local net="root.Network.IPAddress root.Network.SubnetMask root.Network.DefaultRouter"
    # shellcheck disable=SC2086
    client get $net
    local before=$LAST_OUT
    client set --confirm 3 root.Network.IPAddress=10.20.0.5 root.Network.SubnetMask=255.255.0.0 \
        root.Network.DefaultRouter=10.20.0.1
    local id
    id=$(grep -E '^[0-9]+$' <<<"$LAST_OUT" | head -n 1)
    [ -n "$id" ] || failed "'$LAST_CMD' printed no change-set id"
    # shellcheck disable=SC2086
    client get $net
    shows '^root\.Network\.IPAddress=10\.20\.0\.5$'
    shows '^root\.Network\.SubnetMask=255\.255\.0\.0$'
    note "not confirmed: after its 3 seconds vantreld puts all three back"
    local back=0
    for _ in $(seq $((WAIT_SECONDS * 20))); do
        # shellcheck disable=SC2086
        [ "$("$VANTRELCLIENT" get $net 2>&1)" = "$before" ] && { back=1; break; }
        sleep 0.05
    done
    [ $back -eq 1 ] || failed "the unconfirmed change set was not rolled back within $WAIT_SECONDS seconds"
    # shellcheck disable=SC2086
    client get $net
    [ "$LAST_OUT" = "$before" ] || failed "'$LAST_CMD' does not show the values from before"
    client confirm "$id"
    status_is 3
    printf '\n  The same change, confirmed in time, stays:\n'
    client set --confirm 60 root.Network.IPAddress=10.20.0.5 root.Network.SubnetMask=255.255.0.0 \
        root.Network.DefaultRouter=10.20.0.1
    id=$(grep -E '^[0-9]+$' <<<"$LAST_OUT" | head -n 1)
    [ -n "$id" ] || failed "'$LAST_CMD' printed no change-set id"
    client confirm "$id"
    # shellcheck disable=SC2086
    client get $net
    shows '^root\.Network\.DefaultRouter=10\.20\.0\.1$'
    client history
    shows "change set [0-9]+ rolled-back uid 0 "
    shows "change set $id confirmed uid 0 "
    shows '^  set root\.Network\.IPAddress: 10\.20\.0\.5 -> 192\.168\.0\.90$'

    step "Machine-readable output"
    client --json get root.Network.HostName root.Image.I0.Name
    shows '"value": "demo-camera"'
    python3 -c 'import json, sys; json.loads(sys.argv[1])' "$LAST_OUT" 2>/dev/null ||
        failed "'$LAST_CMD' printed no valid JSON"

    step "Sync, restart the daemon, and the value is still there"
    echo "  (valstashd does not run in this part: sync stores the daemon's values and says so)"
    client sync
    echo "  stopping vantreld (pid $DAEMON_PID) ..."
    stop_daemon
    start_daemon
    echo "  vantreld started again (pid $DAEMON_PID)"
    client get root.Network.HostName
    shows '^demo-camera$'
    settle
}

# --- part 2: the whole system in the device in a box ------------------------------------------
# Runs inside vantrel-sandbox; DEMO_WORK is the demo's scratch directory on the host, with the
# example program built against the installed tree.
box_part() {
    # The watch of its step runs in the background; it is stopped on every way out.
    WATCH_PID=""
    stop_watch() {
        if [ -n "$WATCH_PID" ] && kill -0 "$WATCH_PID" 2>/dev/null; then
            kill -TERM "$WATCH_PID" 2>/dev/null || true
            wait "$WATCH_PID" 2>/dev/null || true
        fi
        WATCH_PID=""
    }
    trap stop_watch EXIT
    trap 'trap - INT TERM HUP; echo; echo "demo: interrupted"; stop_watch; exit 130' INT TERM HUP
    PDEATH=()
    if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then
        PDEATH=(setpriv --pdeathsig TERM --)
    fi
    local box=$VANTREL_SANDBOX_DIR
    local service_log=$box/example-service.log syslog=$VANTREL_SANDBOX_LOG
    local gets='Get Audio\.Volume$'

    step "Which back end serves a name"
    client where root.Network.HostName root.Audio.Volume
    shows '^root\.Network\.HostName: legacy'
    shows '^root\.Audio\.Volume: mapped'
    shows 'service +com\.trelk\.VantrelExample$'
    shows 'property +Volume'

    step "What a name is: the schema, from both back ends"
    client describe root.Audio.Volume
    shows '^  backend +mapped$'
    shows '^  out of range +the nearest allowed value is written'
    shows '^  unit +%$'
    client describe root.Image.I0.Appearance.Rotation
    shows '^  values +one of 0, 90, 180, 270$'
    shows '^  out of range +refused$'
    shows '^  declared in +.*device\.defs:[0-9]+$'
    note "A mapped integer outside its range is moved to the nearest bound; vantreld refuses it."
    note "describe --json gives the same as the library's JSON text, for forms and fleet tools."

    step "A mapped read goes to D-Bus once; the next one is served from valstashd's cache"
    note "The example service logs every call it answers (vantrel-sandbox --verbose):"
    client get root.Audio.Volume
    shows '^[0-9]+$'
    local volume=$LAST_OUT
    show "grep -c '$gets' \$VANTREL_SANDBOX_DIR/example-service.log" grep -cE "$gets" "$service_log"
    shows '^1$'
    local mark
    mark=$(wc -l <"$syslog")
    client get root.Audio.Volume
    shows "^$volume\$"
    show "grep -c '$gets' \$VANTREL_SANDBOX_DIR/example-service.log" grep -cE "$gets" "$service_log"
    shows '^1$'
    note "Still one Get: the service was not asked again. valstashd's debug log (in the captured"
    note "system log) shows the client that asked; valstashd answered it from its cache (its"
    note "counters, shown when the box has stopped, count the hit):"
    show "tail -n +$((mark + 1)) \$VANTREL_SANDBOX_LOG" tail -n "+$((mark + 1))" "$syslog"
    shows 'valstashd\[[0-9]+\]: Client [0-9]+ connected'
    lacks 'Dropping cached'

    step "The service changes a value on its own; PropertiesChanged drops the cached one"
    show "kill -USR1 \$VANTREL_EXAMPLE_SERVICE_PID" kill -USR1 "$VANTREL_EXAMPLE_SERVICE_PID"
    local next=$((volume >= 100 ? 0 : volume + 10))
    wait_for_line "$syslog" 'Dropping cached .*Volume of com\.trelk\.VantrelExample: changed' \
        "valstashd's drop of the cached Volume"
    show "grep 'Dropping cached' \$VANTREL_SANDBOX_LOG" grep 'Dropping cached' "$syslog"
    client get root.Audio.Volume
    shows "^$next\$"
    show "grep -c '$gets' \$VANTREL_SANDBOX_DIR/example-service.log" grep -cE "$gets" "$service_log"
    shows '^2$'
    note "The new value came from the service: a second Get."

    step "A mapped write reaches the service; sync has it store its values"
    client set root.Audio.Volume 35
    client sync
    show "tail -n 3 \$VANTREL_SANDBOX_DIR/example-service.log" tail -n 3 "$service_log"
    shows '^vantrel-example-service: Set Audio\.Volume$'
    shows '^vantrel-example-service: Sync$'
    show "grep -A2 '^\\[Audio\\]' \$VANTREL_SANDBOX_DIR/example-service.values" \
        grep -A2 '^\[Audio\]' "$box/example-service.values"
    shows '^Volume=35$'

    step "One group over both back ends: root.Network"
    client list root.Network
    shows '^root\.Network\.HostName +string'
    shows '^root\.Network\.MTU +int'
    shows '^root\.Network\.HostAlias +string_utf8'
    note "MTU and HostAlias come from the example service, the rest from vantreld."
    client get root.Network.HostName root.Network.MTU
    shows '^root\.Network\.HostName=camera-0001$'
    shows '^root\.Network\.MTU=1500$'

    step "A dynamic instance on the D-Bus side: root.Event.E"
    client groups root.Event
    shows '^root\.Event\.E0$'
    client create root.Event E --instance 3
    shows '^E3$'
    note "(the template is the daemon's idea; the service makes every instance alike)"
    client set root.Event.E3.Name door
    client get root.Event.E3.Name
    shows '^door$'
    client delete root.Event.E3
    client groups root.Event
    lacks 'root\.Event\.E3'
    show "grep Configuration \$VANTREL_SANDBOX_DIR/example-service.log" grep Configuration "$service_log"
    shows 'AddConfiguration made instance 3$'
    shows 'SetConfigurationEntry 3 Name$'
    shows 'RemoveConfiguration removed instance 3$'

    step "Access control on a mapped name: user 4242 may read root.Audio.Volume, not write it"
    client --uid 4242 get root.Audio.Volume
    shows '^35$'
    client --uid 4242 set root.Audio.Volume 20
    status_is 6
    client get root.Audio.Volume
    shows '^35$'
    note "The library checks the mapping's accessControl option in the caller's process."

    step "A C program on the front calls (examples/vantrel-example.c), built against the installed tree"
    cd "$DEMO_WORK"
    local libdir
    libdir=$(cat libdir)
    show "LD_LIBRARY_PATH=${libdir#"$DEMO_WORK"/} ./vantrel-example" env LD_LIBRARY_PATH="$libdir" ./vantrel-example
    shows '^root\.Network\.HostName is now "example-host"$'
    shows '^root\.Audio\.DeviceName is now "Example speaker"$'
    client get root.Network.HostName root.Audio.DeviceName
    shows '^root\.Network\.HostName=example-host$'
    shows '^root\.Audio\.DeviceName=Example speaker$'

    step "The migrated-parameter report, from the captured system log"
    note "A program that uses a mapped name through the library is reported once per name"
    note "(vantrelclient, a tool of the library's own, is not):"
    show "grep 'used through libvantrel' \$VANTREL_SANDBOX_LOG" grep 'used through libvantrel' "$syslog"
    shows 'vantrel-example\[[0-9]+\]: .*\(Client:\./vantrel-example Parameter:root\.Audio\.DeviceName\)'
    lacks 'Client:[^ ]*vantrelclient'
    lacks 'Parameter:root\.Network\.HostName'

    step "One watch sees both back ends: a legacy write, a mapped write, the service's own change"
    note "vantrelclient watch streams every change under its prefixes: first the values at a"
    note "sequence number S of each back end, then each change after S, with its writer."
    local watch_out=$box/watch.out
    printf '\n  \033[36m$ %s\033[0m\n' "vantrelclient watch root.Network root.Audio >\$VANTREL_SANDBOX_DIR/watch.out &"
    "${PDEATH[@]}" "$VANTRELCLIENT" watch root.Network root.Audio >"$watch_out" 2>&1 &
    WATCH_PID=$!
    # Waits up to WAIT_SECONDS for the watch to print a line matching the extended regex; on
    # failure shows what it printed, and says so when it ended before.
    watch_shows() { # regex what
        for _ in $(seq $((WAIT_SECONDS * 20))); do
            grep -qE -- "$1" "$watch_out" 2>/dev/null && return 0
            kill -0 "$WATCH_PID" 2>/dev/null || break
            sleep 0.05
        done
        sed 's/^/    watch: /' "$watch_out" >&2
        kill -0 "$WATCH_PID" 2>/dev/null || failed "$2: the watch ended first (no /$1/ in its output)"
        failed "$2 did not happen within $WAIT_SECONDS seconds (no /$1/ in the watch's output)"
    }
    watch_shows '^snapshot-end legacy ' "the watch's snapshot of vantreld"
    watch_shows '^snapshot-end cache ' "the watch's snapshot of valstashd"
    note "(both snapshots are whole; what follows are changes)"
    client get root.Network.HostName root.Network.MTU root.Audio.Volume
    shows '^root\.Network\.HostName=example-host$'
    shows '^root\.Network\.MTU=1500$'
    shows '^root\.Audio\.Volume=35$'
    client set root.Network.HostName watched-camera
    client set root.Network.MTU 1400
    show "kill -USR1 \$VANTREL_EXAMPLE_SERVICE_PID" kill -USR1 "$VANTREL_EXAMPLE_SERVICE_PID"
    local by='by uid [0-9]+ pid [0-9]+ tag [0-9]+$'
    watch_shows "^set legacy root\\.Network\\.HostName=watched-camera \\(was example-host\\) seq [0-9]+ $by" \
        "the watch's event for the legacy write"
    watch_shows "^set cache root\\.Network\\.MTU=1400 \\(was 1500\\) seq [0-9]+ $by" \
        "the watch's event for the mapped write"
    watch_shows '^set cache root\.Audio\.Volume=45 \(was 35\) seq [0-9]+$' \
        "the watch's event for the service's own change"
    stop_watch
    show "grep -v '^value ' \$VANTREL_SANDBOX_DIR/watch.out" grep -v '^value ' "$watch_out"
    shows "^set legacy root\\.Network\\.HostName=watched-camera .* $by"
    shows "^set cache root\\.Network\\.MTU=1400 .* $by"
    shows '^set cache root\.Audio\.Volume=45 \(was 35\) seq [0-9]+$'
    lacks '^(gap|resume-refused|polling) '
    note "The two writes carry their writer (uid, pid, the daemon's tag of its connection); the"
    note "service's own change has none. The mapped write is one event, though the service also"
    note "announced it with PropertiesChanged: only real changes are events."
    show "grep -c '^set ' \$VANTREL_SANDBOX_DIR/watch.out" grep -c '^set ' "$watch_out"
    shows '^3$'

    step "The device's web page: vantrel-httpd serves it and the HTTP API it uses"
    if [ -z "${VANTREL_SANDBOX_URL:-}" ]; then
        note "(vantrel-httpd is not built here: the box serves no web page)"
    else
        note "The box serves the page at \$VANTREL_SANDBOX_URL ($VANTREL_SANDBOX_URL) to its user"
        note "$VANTREL_SANDBOX_WEB_USER, whose password is made for this box. Started by hand,"
        note "vantrel-sandbox shows both in its banner: open the address in a browser then."
        local url=$VANTREL_SANDBOX_URL
        show "curl -s \$VANTREL_SANDBOX_URL | grep -E '<title>|<script'" sh -c "curl -sS '$url' | grep -E '<title>|<script'"
        shows 'static/app\.js'
        note "The page (docs/webpage.md) logs in and then sends the token as a bearer token, never"
        note "as a cookie; it builds its forms from the schema and sends edits as change sets:"
        local login_body
        login_body=$(printf '{"user":"%s","password":"%s"}' "$VANTREL_SANDBOX_WEB_USER" "$VANTREL_SANDBOX_WEB_PASSWORD")
        show "curl -s -d '{\"user\":\"\$VANTREL_SANDBOX_WEB_USER\",\"password\":\"\$VANTREL_SANDBOX_WEB_PASSWORD\"}' \${VANTREL_SANDBOX_URL}api/v1/login" \
            curl -sS -H 'Content-Type: application/json' -d "$login_body" "${url}api/v1/login"
        shows '"token"'
        local token
        token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["token"])' "$LAST_OUT") ||
            failed "the login answered no token"
        # One call of the API with the session's token: the answer, then its HTTP status.
        call() { # curl-args...
            local body=$DEMO_BOX_TMP/answer code
            code=$(curl -sS -o "$body" -w '%{http_code}' -H "Authorization: Bearer $token" "$@") || return 1
            cat "$body"
            [ ! -s "$body" ] || [ -z "$(tail -c 1 "$body")" ] || echo
            echo "(HTTP $code)"
        }
        web() { # path [json-body]
            if [ $# -eq 1 ]; then
                show "curl -s -H 'Authorization: Bearer \$TOKEN' \${VANTREL_SANDBOX_URL}api/v1/$1" call "${url}api/v1/$1"
            else
                show "curl -s -H 'Authorization: Bearer \$TOKEN' -d '$2' \${VANTREL_SANDBOX_URL}api/v1/$1" \
                    call -H 'Content-Type: application/json' -d "$2" "${url}api/v1/$1"
            fi
        }
        DEMO_BOX_TMP=$(mktemp -d "$box/web.XXXXXX")
        web values/root.Network.HostName
        shows '"value": ?"watched-camera"'
        note "The same value vantrelclient read above, for the same user's rights."
        web schema/root.Image.I0.Appearance.Rotation
        shows '"range": ?"0,90,180,270"'
        web changesets '{"set":{"root.Image.I0.Appearance.Rotation":"45","root.Network.IPAddress":"300.1.2.3"}}'
        shows '\(HTTP 422\)'
        shows '"name": ?"root\.Image\.I0\.Appearance\.Rotation"'
        shows '"name": ?"root\.Network\.IPAddress"'
        note "Both faults at once, each naming its parameter (the page puts each beside its field);"
        note "nothing was written:"
        client get root.Image.I0.Appearance.Rotation root.Network.IPAddress
        shows '^root\.Image\.I0\.Appearance\.Rotation=0$'
        shows '^root\.Network\.IPAddress=192\.168\.0\.90$'
        show "curl -s -H 'Cookie: token=...' \${VANTREL_SANDBOX_URL}api/v1/values/root.Network.HostName" \
            curl -sS -o /dev/null -w '(HTTP %{http_code})\n' -H "Cookie: token=$token" "${url}api/v1/values/root.Network.HostName"
        shows '\(HTTP 401\)'
        note "A cookie is never read: only the bearer token opens the API."
    fi

    step "check-mappings catches a broken mapping file"
    note "The box was started with --mapping broken.xml: a file whose group is never closed."
    note "The library skips such a file without a word; check-mappings says where it breaks:"
    client check-mappings
    status_is 13
    shows '^/etc/legacyconfig/legacymappings\.d/broken\.xml:[0-9]+: not well-formed XML'
    lacks 'vantrel-example\.xml'
    client check-mappings /usr/lib/legacyconfig/legacymappings.d
    shows 'nothing found'
    settle
}

# --- the parts --------------------------------------------------------------------------------
case $PART in
    legacy-part) legacy_part; exit 0 ;;
    box-part) box_part; exit 0 ;;
esac

for prog in vantreld vantrelclient valstashd vantrel-example-service vantrel-sandbox; do
    [ -x "$BIN/$prog" ] || die "$BIN/$prog is missing: build first (./run demo does)"
done
[ -r "$DEFS" ] || die "$DEFS is missing"
for tool in "${CC:-cc}" pkg-config cmake python3 curl; do
    command -v "${tool%% *}" >/dev/null || die "${tool%% *} is not installed"
done

DEMO_WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
export DEMO_WORK
# A failed demo keeps its scratch directory, with the box's logs, for a look at what happened.
finish() {
    local status=$?
    if [ "$status" -eq 0 ] || [ "$status" -eq 130 ] || [ ! -d "$DEMO_WORK/box" ]; then
        rm -rf "$DEMO_WORK"
    else
        printf 'demo: the logs of the box are kept in %s/box\n' "$DEMO_WORK" >&2
    fi
}
trap finish EXIT
# The parts stop what they started themselves; here only the interruption is reported.
trap 'trap - INT TERM HUP; echo; echo "demo: interrupted; everything it started is stopped"; exit 130' INT TERM HUP
STARTED=${EPOCHREALTIME/./}

bold "libvantrel demo"
NS=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || NS=(--user --map-root-user "${NS[@]}")
unshare "${NS[@]}" true 2>/dev/null ||
    die "cannot make a private namespace (are user namespaces allowed here?)"
unshare "${NS[@]}" -- "$SELF" --legacy-part "$BUILD" || exit $?

printf '\n'
bold "Part 2: the whole system in the device in a box"
echo "vantrel-sandbox starts a private system bus with the example D-Bus configuration service,"
echo "valstashd and vantreld; the example mapping (examples/config-service/vantrel-example.xml)"
echo "moves root.Audio, root.Network.MTU, root.Network.HostAlias and root.Event.E to the service."

step "Build examples/vantrel-example.c with pkg-config against the installed tree"
installed_files() { cmake --install "$BUILD" --prefix "$1" | grep -c -- '^-- Installing'; }
show "cmake --install ${BUILD#"$ROOT"/} --prefix \$DEMO_WORK/prefix | grep -c Installing" \
    installed_files "$DEMO_WORK/prefix"
shows '^[1-9][0-9]*$'
PC_DIR=$(dirname "$(find "$DEMO_WORK/prefix" -name vantrel.pc | head -n 1)")
[ -f "$PC_DIR/vantrel.pc" ] || failed "cmake --install put no vantrel.pc into $DEMO_WORK/prefix"
export PKG_CONFIG_PATH=$PC_DIR
echo "  (PKG_CONFIG_PATH=\$DEMO_WORK/${PC_DIR#"$DEMO_WORK"/})"
# CC may carry flags (a sanitizer build's example needs its runtime): it is split into words.
read -r -a CC_WORDS <<<"${CC:-cc}"
# shellcheck disable=SC2046
show "${CC_WORDS[*]} -o \$DEMO_WORK/vantrel-example examples/vantrel-example.c \$(pkg-config --cflags --libs vantrel)" \
    "${CC_WORDS[@]}" -o "$DEMO_WORK/vantrel-example" "$ROOT/examples/vantrel-example.c" $(pkg-config --cflags --libs vantrel)
readlink -f "$(pkg-config --variable=libdir vantrel)" >"$DEMO_WORK/libdir"
[ -x "$DEMO_WORK/vantrel-example" ] || failed "the example program was not built"
settle

# A mapping file with a fault, for check-mappings to find.
cat >"$DEMO_WORK/broken.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<mappings>
  <group name="root.Speaker">
    <parameter name="Gain">
      <property dbus="com.trelk.VantrelExample" object="/com/trelk/VantrelExample/Audio"
                interface="com.trelk.VantrelExample.Audio" name="Volume">
        <type type="int"/>
      </property>
    </parameter>
</mappings>
EOF

step "Start the device in a box"
printf '\n  \033[36m$ %s\033[0m\n' "vantrel-sandbox --verbose --keep \$DEMO_WORK/box --mapping \$DEMO_WORK/broken.xml -- examples/demo.sh --box-part ${BUILD#"$ROOT"/}"
note "--verbose: valstashd's debug log and every call of the example service are logged;"
note "--keep: the box's logs stay in \$DEMO_WORK/box after it ends. The steps up to the"
note "counters run inside the box."
"$BIN/vantrel-sandbox" --verbose --keep "$DEMO_WORK/box" --mapping "$DEMO_WORK/broken.xml" \
    -- "$SELF" --box-part "$BUILD" || exit $?

step "After the box: valstashd's counters, logged when it stopped"
show "grep 'Cache hits' \$DEMO_WORK/box/syslog" grep 'Cache hits' "$DEMO_WORK/box/syslog"
shows 'Cache hits [1-9][0-9]*, misses [0-9]+'
note "Each hit is a read answered without asking the service; the first was the second read"
note "of root.Audio.Volume."
settle

step "Done"
note "'vantrelclient --help' lists every command; docs/vantrelclient.1.md is its manual."
note "A shell on the simulated device: build-demo/bin/vantrel-sandbox (man vantrel-sandbox)."
ELAPSED_MS=$(((${EPOCHREALTIME/./} - STARTED) / 1000))
note "Everything started here is stopped now; the tour took $((ELAPSED_MS / 1000)).$(printf %03d $((ELAPSED_MS % 1000))) s."
