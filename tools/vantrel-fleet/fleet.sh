#!/usr/bin/env bash
# The fleet in a box: a real Mosquitto broker in a network namespace of its own (TLS only, with a
# CA and a certificate made for this run; every client checks the broker's) and N devices,
# each vantreld and vantrel-twin in a network namespace (a veth to the broker's bridge) and a
# mount namespace (its own /run, so its own /run/vantrel) of their own, and the controller that
# pushes desired documents and waits for the reported ones. Needs root; fails when the
# namespaces cannot be made.
#
#   fleet.sh BIN_DIR [--devices N] [--confirm SECONDS] [--scenarios "f1 f2 f3"] [--rows]
#
# Bounds (the confirm window among them) are scaled by VANTREL_TEST_BUILD_SCALE and
# VANTREL_TEST_TIMEOUT_SCALE as the tests' are. A scenario may be named more than once (the
# benchmark repeats f1).
#
# f1: one desired document to every device; every one reports it applied; a device's own
#     change reaches its reported document.
# f2: one device's definitions refuse a value: it reports the refusal and keeps its values; a
#     stale version is reported as ignored and a malformed document as refused by every device,
#     and neither changes anything; device 4, where another user's confirmed commit is pending,
#     reports a document waiting and applies it once that commit is cancelled or confirmed; then
#     the broker is restarted while a push is under way: every device converges, none applies a
#     version twice (vantreld's records of committed change sets, and a bridge restarted after
#     it sees the retained document again without applying it), none holds half a document.
# f3: a desired change moves one device to a broker address that its namespace blocks: the new
#     connection fails, vantreld rolls the change back after the confirm window, and the device
#     reports the roll-back over its old link. A device whose settings keep the broker settings
#     its own refuses the same document.
# --rows prints the figures as benchmark rows (ROW|...): time to converge, messages per device
# per change, the broker's memory.
set -uo pipefail
BIN=$(cd "$1" && pwd)
shift
DEVICES=100
CONFIRM=30
SCENARIOS="f1 f2 f3"
ROWS=0
while [ $# -gt 0 ]; do
    case "$1" in
        --devices) DEVICES=$2; shift 2 ;;
        --confirm) CONFIRM=$2; shift 2 ;;
        --scenarios) SCENARIOS=$2; shift 2 ;;
        --rows) ROWS=1; shift ;;
        *) echo "fleet.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
SCALE=$(awk -v b="${VANTREL_TEST_BUILD_SCALE:-1}" -v e="${VANTREL_TEST_TIMEOUT_SCALE:-1}" \
    'BEGIN { printf "%g\n", b * e }')
bound() { awk -v n="$1" -v s="$SCALE" 'BEGIN { printf "%d\n", n * s }'; }
# The confirm window is a bound too: every device must make its new connection within it.
CONFIRM=$(bound "$CONFIRM")

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
note() { printf '%s\n' "$*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the fleet needs root for its network and mount namespaces" >&2
    exit 1
fi
for tool in ip nft mosquitto mosquitto_passwd nsenter openssl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/vantrel-fleet.XXXXXX)
chmod 755 "$WORK"
TAG=vf$$
BROKER_NS=${TAG}b
BROKER_IP=10.77.0.1
OTHER_IP=10.77.0.2 # a second address of the broker, blocked in the f3 device's namespace
PREFIX=vantrel
device_ns() { echo "${TAG}d$1"; }
device_id() { printf 'dev%04d' "$1"; }

cleanup() {
    # Every process of the box by its own pid (a box's shell may be gone before its children),
    # SIGTERM first, SIGKILL for what is still there after the bound.
    local pidfiles=("$WORK"/*/twin.pid "$WORK"/*/vantreld.pid "$WORK"/*/box.pid
                    "$WORK"/broker-data/broker.pid)
    local pidfile pid n
    for pidfile in "${pidfiles[@]}"; do
        [ -s "$pidfile" ] && kill -TERM "$(cat "$pidfile")" 2>/dev/null
    done
    for pidfile in "${pidfiles[@]}"; do
        [ -s "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        n=0
        while kill -0 "$pid" 2>/dev/null && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
        kill -KILL "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    local ns
    for ns in $(ip netns list | awk '{print $1}' | grep "^${TAG}[bd]"); do ip netns del "$ns"; done
    if [ "${KEEP_FLEET_WORK:-0}" = 1 ]; then note "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Polls a command every 0.05 s until it succeeds, for at most SECONDS (scaled).
wait_for() { # seconds what command...
    local tries n=0
    tries=$(awk -v s="$1" -v k="$SCALE" 'BEGIN { printf "%d\n", s * k * 20 }')
    local what=$2
    shift 2
    until "$@"; do
        n=$((n + 1))
        [ $n -ge "$tries" ] && { fail "timed out waiting for $what"; return 1; }
        sleep 0.05
    done
}

# The broker: its namespace, a bridge for the devices' veths, two addresses, a password file.
if ! ip netns add "$BROKER_NS" 2>"$WORK/ns.err"; then
    echo "FAIL: cannot make a network namespace: $(cat "$WORK/ns.err")" >&2
    exit 1
fi
ip -n "$BROKER_NS" link add br0 type bridge
ip -n "$BROKER_NS" addr add "$BROKER_IP/16" dev br0
ip -n "$BROKER_NS" addr add "$OTHER_IP/16" dev br0
ip -n "$BROKER_NS" link set br0 up
ip -n "$BROKER_NS" link set lo up
printf 'fleet-%s\n' "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$WORK/password"
chmod 600 "$WORK/password"
: >"$WORK/passwd"
mosquitto_passwd -b "$WORK/passwd" fleet "$(cat "$WORK/password")"
chmod 644 "$WORK/passwd"
# TLS as devices use it: a CA made for this run, the broker's certificate for both its addresses
# (f3's block, not the certificate, is what keeps a device off the second one). The CA's key
# stays in the work directory and goes with it.
tls_files() {
    local d=$WORK/tls
    mkdir -p "$d" && chmod 700 "$d" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=vantrel-fleet-ca -keyout "$d/ca.key" -out "$d/ca.crt" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=$BROKER_IP" -keyout "$d/broker.key" -out "$d/broker.csr" &&
    printf 'subjectAltName=IP:%s,IP:%s\n' "$BROKER_IP" "$OTHER_IP" >"$d/san.ext" &&
    openssl x509 -req -in "$d/broker.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
        -days 2 -extfile "$d/san.ext" -out "$d/broker.crt" &&
    chmod 644 "$d/ca.crt" "$d/broker.crt" && chmod 600 "$d/ca.key" "$d/broker.key" &&
    chmod 711 "$d" &&
    # The broker reads its key after it has dropped to its own user.
    { ! id mosquitto >/dev/null 2>&1 || chown mosquitto "$d/broker.key"; }
}
if ! tls_files >"$WORK/openssl.log" 2>&1; then
    echo "FAIL: cannot make the run's certificates: $(cat "$WORK/openssl.log")" >&2
    exit 1
fi
CA=$WORK/tls/ca.crt
mkdir -p "$WORK/broker-data"
chmod 777 "$WORK/broker-data"
cat >"$WORK/mosquitto.conf" <<CONF
listener 8883 0.0.0.0
cafile $CA
certfile $WORK/tls/broker.crt
keyfile $WORK/tls/broker.key
tls_version tlsv1.2
allow_anonymous false
password_file $WORK/passwd
persistence true
persistence_location $WORK/broker-data/
max_queued_messages 1000
pid_file $WORK/broker-data/broker.pid
log_dest file $WORK/broker-data/broker.log
log_type error
log_type warning
log_type notice
CONF
BROKER_START="ip netns exec $BROKER_NS mosquitto -d -c $WORK/mosquitto.conf"
start_broker() {
    $BROKER_START || { fail "the broker does not start"; return 1; }
    wait_for 10 "the broker to listen" \
        ip netns exec "$BROKER_NS" sh -c "ss -ltn | grep -q ':8883 '"
}
start_broker || exit 1

# A device: definitions, the twin's settings, its namespace and veth, then vantreld and the twin
# in the namespace's own mounts.
make_device() { # index
    local i=$1 id ns dir addr
    id=$(device_id "$i")
    ns=$(device_ns "$i")
    dir=$WORK/$id
    mkdir -p "$dir/defs"
    local level_type='int:min=0,max=100' site_access='admin:3;:1'
    [ "$i" -eq 2 ] && level_type='int:min=0,max=50' # f2: this device refuses Level 70
    [ "$i" -eq 4 ] && site_access='admin:3;nogroup:3;:1' # f2: another user writes here
    cat >"$dir/defs/fleet.defs" <<DEFS
[group root.Fleet accessControl="admin:3;:1"]
Broker.Host string "$BROKER_IP"
Broker.Port int "8883" type="int:min=1,max=65535"

[group root.Site accessControl="$site_access"]
Name  string "unnamed"
Level int    "10" type="$level_type"
Mode  string "day" type="enum:day,night"
DEFS
    local may_set=false
    [ "$i" -eq 1 ] && may_set=true # f3: this device lets the fleet move it to another broker
    cat >"$dir/twin.conf" <<TWIN
[broker]
host=$BROKER_IP
port=8883
tls=true
ca-file=$CA
username=fleet
password-file=$WORK/password
keepalive=10
connect-timeout-ms=1000
reconnect-max-ms=1000

[fleet]
device-id=$id
topic-prefix=$PREFIX
allow=root.Site;root.Fleet
report=root.Site;root.Fleet
broker-parameters=root.Fleet.Broker
fleet-may-set-broker=$may_set
confirm-seconds=$CONFIRM
report-delay-ms=200
state-file=$dir/twin.state
TWIN
    ip netns add "$ns" || return 1
    ip link add "${TAG}v$i" netns "$BROKER_NS" type veth peer name eth0 netns "$ns" || return 1
    ip -n "$BROKER_NS" link set "${TAG}v$i" master br0 up
    addr="10.77.$((i / 200 + 1)).$((i % 200 + 1))"
    ip -n "$ns" addr add "$addr/16" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    # f3's block: traffic to the broker's second address goes nowhere in this namespace.
    ip netns exec "$ns" nft -f - <<NFT
table inet vantrelfleet {
    chain out {
        type filter hook output priority 0;
        ip daddr $OTHER_IP drop
    }
}
NFT
    start_device "$i"
}
start_device() { # index
    local i=$1 id dir
    id=$(device_id "$i")
    dir=$WORK/$id
    ip netns exec "$(device_ns "$i")" bash "$WORK/device.sh" "$BIN" "$dir" &
    echo $! >"$dir/box.pid"
}
cat >"$WORK/device.sh" <<'DEVICE'
# Inside a device's network namespace, in a mount namespace of its own (ip netns exec makes it).
bin=$1 dir=$2
mount -t tmpfs -o mode=755 tmpfs /run || exit 1
mkdir -p /run/vantrel
"$bin/vantreld" -e -l notice --state "$dir/state" "$dir/defs" 2>>"$dir/vantreld.log" &
vpid=$!
echo $vpid >"$dir/vantreld.pid"
trap 'kill -TERM $vpid ${tpid:-} 2>/dev/null; wait; exit 0' TERM INT
n=0
until [ -S /run/vantrel/vantrelsocket ]; do
    n=$((n + 1)); [ $n -gt 400 ] && { echo "vantreld did not start" >>"$dir/twin.log"; exit 1; }
    sleep 0.05
done
"$bin/vantrel-twin" -e -l info -c "$dir/twin.conf" 2>>"$dir/twin.log" &
tpid=$!
echo $tpid >"$dir/twin.pid"
wait
DEVICE

in_device() { # index command...: a command in the device's namespaces
    local i=$1
    shift
    nsenter -F -t "$(cat "$WORK/$(device_id "$i")/vantreld.pid")" -m -n "$@"
}
param() { in_device "$1" "$BIN/vantrelclient" get "$2" 2>&1; }
expect_param() { # index name value
    local got
    got=$(param "$1" "$2")
    [ "$got" = "$3" ] || fail "$(device_id "$1") $2: expected [$3], got [$got]"
}
# A command in device 4's namespaces as another user (nobody), which its definitions let write
# root.Site. Directories above BIN that others may not search are shown searchable in that
# device's mount namespace only.
as_other() { # command...
    in_device 4 bash -c '
        bin=$1; shift
        p=$(dirname "$bin")
        while [ "$p" != / ]; do
            if [ $((8#$(stat -c %a "$p") & 1)) -eq 0 ]; then
                "$bin/vantrel-sandbox-helper" shadow "$p" && chmod go+x "$p" || exit 1
            fi
            p=$(dirname "$p")
        done
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"' as-other "$BIN" "$@"
}
committed_records() { # index: committed change sets in vantreld's records
    in_device "$1" "$BIN/vantrelclient" history 2>/dev/null | grep -c ' committed '
}
twin_ready() { [ -s "$WORK/$(device_id "$1")/twin.pid" ]; }
# Stops a device's twin (SIGTERM) and starts it again in the same namespaces, logging to
# twin.log.2.
restart_twin() { # index
    local dir pid n=0
    dir=$WORK/$(device_id "$1")
    pid=$(cat "$dir/twin.pid")
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null; do
        n=$((n + 1)); [ $n -gt 200 ] && { fail "device $1's twin does not stop"; return 1; }
        sleep 0.05
    done
    # nsenter itself, not a function in a subshell, so that $! is the twin.
    nsenter -F -t "$(cat "$dir/vantreld.pid")" -m -n "$BIN/vantrel-twin" -e -l info \
        -c "$dir/twin.conf" 2>>"$dir/twin.log.2" </dev/null >/dev/null &
    echo $! >"$dir/twin.pid"
}

: >"$WORK/ids"
for i in $(seq 1 "$DEVICES"); do
    echo "$(device_id "$i")" >>"$WORK/ids"
    make_device "$i" || { fail "cannot make device $i's namespaces"; exit 1; }
done
for i in $(seq 1 "$DEVICES"); do
    wait_for 30 "$(device_id "$i")'s twin to start" twin_ready "$i" || exit 1
done

CTL=("$BIN/vantrel-fleet-controller" --host "$BROKER_IP" --prefix "$PREFIX" --ids "$WORK/ids"
     --user fleet --password-file "$WORK/password" --ca-file "$CA")
# Runs the controller in the broker's namespace; its report goes to $WORK/push-VERSION.
push() { # version timeout args...
    local v=$1 t
    t=$(bound "$2")
    shift 2
    ip netns exec "$BROKER_NS" "${CTL[@]}" --version "$v" --timeout "$t" "$@" >"$WORK/push-$v" 2>&1
}
result_of() { awk -v id="$(device_id "$2")" '$1 == id { print $2 }' "$WORK/push-$1"; }
summary() { tail -n 1 "$WORK/push-$1"; }
ms_of() { sed -n 's/^converged .* in \([0-9]*\) ms.*/\1/p' "$WORK/push-$1"; }
msgs_of() { sed -n 's/.*ms, \([0-9.]*\) reported.*/\1/p' "$WORK/push-$1"; }

version=0
applied_count=() # per device: versions it applied
others_count=()  # per device: change sets another user committed there
for i in $(seq 1 "$DEVICES"); do applied_count[$i]=0; others_count[$i]=0; done
count_applied() { # version
    local i
    for i in $(seq 1 "$DEVICES"); do
        [ "$(result_of "$1" "$i")" = applied ] && applied_count[$i]=$((applied_count[i] + 1))
    done
}

for scenario in $SCENARIOS; do
    case $scenario in
    f1)
        version=$((version + 1))
        push $version 60 --set root.Site.Name=fleet-f1-$version --set root.Site.Mode=night
        status=$?
        note "f1: $(summary $version)"
        [ $status -eq 0 ] || fail "f1: not every device reported version $version: $(grep -v ' applied ' "$WORK/push-$version" | head -5)"
        n=$(grep -c " applied $version " "$WORK/push-$version")
        [ "$n" -eq "$DEVICES" ] || fail "f1: $n of $DEVICES devices applied version $version"
        count_applied $version
        expect_param 1 root.Site.Mode night
        expect_param "$DEVICES" root.Site.Name fleet-f1-$version
        if [ $ROWS -eq 1 ]; then
            echo "F1_MS=$(ms_of $version)"
            echo "F4_MSGS=$(msgs_of $version)"
            echo "F4_BROKER_KB=$(awk '/^VmRSS/ { print $2 }' /proc/"$(cat "$WORK/broker-data/broker.pid")"/status)"
        fi
        # A device's own change reaches its reported document.
        in_device 1 "$BIN/vantrelclient" set root.Site.Name "own-change-$version" >/dev/null 2>&1 ||
            fail "f1: cannot set a value on device 1"
        push $version 10 --no-publish --only "$(device_id 1)" --expect-value "root.Site.Name=own-change-$version" ||
            fail "f1: device 1's own change did not reach its reported document: $(cat "$WORK/push-$version")"
        [ $ROWS -eq 1 ] && echo "OWN_MS=$(ms_of $version)"
        ;;
    f2)
        # A value device 2's definitions refuse: it reports the refusal and keeps its values.
        version=$((version + 1))
        before=$(param 2 root.Site.Name)
        push $version 60 --set root.Site.Level=70 --set root.Site.Name=fleet-f2
        note "f2 refusal: $(summary $version)"
        [ "$(result_of $version 2)" = refused ] ||
            fail "f2: device 2 did not report its refusal: $(grep "$(device_id 2)" "$WORK/push-$version")"
        grep "$(device_id 2)" "$WORK/push-$version" | grep -q 'root.Site.Level' ||
            fail "f2: device 2's report does not name root.Site.Level: $(grep "$(device_id 2)" "$WORK/push-$version")"
        expect_param 2 root.Site.Level 10
        expect_param 2 root.Site.Name "$before"
        for i in $(seq 1 "$DEVICES"); do
            [ "$i" -eq 2 ] && continue
            [ "$(result_of $version "$i")" = applied ] || fail "f2: $(device_id "$i") did not apply version $version"
        done
        count_applied $version
        # A stale version is reported as ignored and changes nothing.
        mode=$(param 1 root.Site.Mode)
        push 1 30 --expect-ignored --set root.Site.Mode=stale
        [ "$(grep -c ' ignored ' "$WORK/push-1")" -eq "$DEVICES" ] ||
            fail "f2: a stale version was not reported as ignored by every device: $(grep -v ' ignored ' "$WORK/push-1" | head -3)"
        expect_param 1 root.Site.Mode "$mode"
        # A malformed document is refused with its reason, and nothing of it is applied (its
        # Mode is a value the device would take).
        push $version 30 --raw '{"version": 99, "parameters": {"root.Site.Mode": "day", "root.Site.Name": true}}'
        [ "$(grep -c ' malformed ' "$WORK/push-$version")" -eq "$DEVICES" ] ||
            fail "f2: a malformed document was not refused by every device: $(grep -v ' malformed ' "$WORK/push-$version" | head -3)"
        expect_param 1 root.Site.Mode "$mode"
        # A document that meets another user's pending confirmed commit waits and goes in once
        # that commit is settled: by a cancel (its roll-back shows in vantreld's stream), or by
        # a confirm (nothing on the stream).
        if [ "$DEVICES" -ge 4 ]; then
            for settle in cancel confirm; do
                version=$((version + 1))
                other=$(as_other "$BIN/vantrelclient" --confirm 600 set root.Site.Mode=night root.Site.Level=20 2>&1)
                id=$(printf '%s\n' "$other" | grep -o '[0-9][0-9]*' | tail -n 1)
                [ -n "$id" ] || { fail "f2: the other user's confirmed commit failed: $other"; break; }
                others_count[4]=$((others_count[4] + 1))
                before=$(param 4 root.Site.Name)
                push $version 30 --only "$(device_id 4)" --expect-waiting \
                    --set root.Site.Name=fleet-f2-wait-$settle ||
                    fail "f2: device 4 did not report version $version waiting: $(cat "$WORK/push-$version")"
                expect_param 4 root.Site.Name "$before"
                as_other "$BIN/vantrelclient" "$settle" "$id" >/dev/null 2>&1 ||
                    fail "f2: the other user cannot $settle change set $id"
                push $version 30 --no-publish --only "$(device_id 4)" ||
                    fail "f2: device 4 did not apply version $version after the $settle: $(cat "$WORK/push-$version")"
                [ "$(result_of $version 4)" = applied ] ||
                    fail "f2: device 4 after the $settle: $(grep "$(device_id 4)" "$WORK/push-$version")"
                expect_param 4 root.Site.Name fleet-f2-wait-$settle
                applied_count[4]=$((applied_count[4] + 1))
            done
        fi
        # The broker restarted once it holds the documents, while the devices apply them.
        version=$((version + 1))
        push $version 90 --set root.Site.Level=40 --set root.Site.Name=fleet-f2-restart \
            --after-publish "p=\$(cat $WORK/broker-data/broker.pid); kill -TERM \$p; while kill -0 \$p 2>/dev/null; do sleep 0.05; done; $BROKER_START"
        status=$?
        note "f2 restart: $(summary $version)"
        [ $status -eq 0 ] || fail "f2: not every device converged after the broker's restart: $(grep -v ' applied ' "$WORK/push-$version" | head -5)"
        count_applied $version
        # A bridge restarted gets the retained document again and does not apply it again.
        restart_twin 1
        wait_for 20 "device 1's restarted twin to see version $version again" \
            grep -q "Desired version $version delivered again" "$WORK/$(device_id 1)/twin.log.2"
        for i in $(seq 1 "$DEVICES"); do
            [ "$(result_of $version "$i")" = applied ] || continue
            # Both names of the document, or neither: never half of it.
            expect_param "$i" root.Site.Level 40
            expect_param "$i" root.Site.Name fleet-f2-restart
            n=$(committed_records "$i")
            [ "$n" -eq $((applied_count[i] + others_count[i])) ] ||
                fail "f2: $(device_id "$i") committed $n change sets for ${applied_count[$i]} versions applied and ${others_count[$i]} of another user"
        done
        ;;
    f3)
        # Device 1 may be moved to another broker address; its namespace blocks that address.
        version=$((version + 1))
        push $version $((CONFIRM + 60)) --only "$(device_id 1)" --only "$(device_id 3)" \
            --set root.Fleet.Broker.Host=$OTHER_IP
        note "f3: $(summary $version)"
        [ "$(result_of $version 1)" = rolled-back ] ||
            fail "f3: device 1 did not report a roll-back: $(grep "$(device_id 1)" "$WORK/push-$version")"
        expect_param 1 root.Fleet.Broker.Host "$BROKER_IP"
        [ "$(result_of $version 3)" = refused ] ||
            fail "f3: device 3 did not refuse its broker settings: $(grep "$(device_id 3)" "$WORK/push-$version")"
        expect_param 3 root.Fleet.Broker.Host "$BROKER_IP"
        cat "$WORK/$(device_id 1)"/twin.log* | grep -q "Version $version was rolled back" ||
            fail "f3: device 1's log does not tell of the roll-back"
        ;;
    *) fail "unknown scenario $scenario" ;;
    esac
done
[ $failures -eq 0 ] && note "fleet: all checks passed ($DEVICES devices)"
exit $((failures > 0))
