#!/usr/bin/env bash
# vantrel-twin's logins against a real Mosquitto broker, in network and mount namespaces of the
# test's own: TLS with a client certificate (the broker's certificate checked against the CA the
# settings name), and a username with a password from a file. A bridge that trusts another CA,
# one with a wrong password and one whose password file every user may read never get a
# connection accepted, and the password appears in no log.
#
#   login_test.sh BIN_DIR
set -uo pipefail
BIN=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the test needs root for its namespaces" >&2
    exit 1
fi
WORK=$(mktemp -d /tmp/vantrel-login.XXXXXX)
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
cat >"$WORK/inside.sh" <<'INSIDE'
set -uo pipefail
BIN=$1 W=$2
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
SCALE=$(awk -v b="${VANTREL_TEST_BUILD_SCALE:-1}" -v e="${VANTREL_TEST_TIMEOUT_SCALE:-1}" 'BEGIN { print b * e }')
wait_for() { # seconds what command...
    local n=0 tries
    tries=$(awk -v s="$1" -v k="$SCALE" 'BEGIN { printf "%d\n", s * k * 20 }')
    local what=$2
    shift 2
    until "$@"; do
        n=$((n + 1)); [ $n -ge "$tries" ] && { fail "timed out waiting for $what"; return 1; }
        sleep 0.05
    done
}
pids=()
trap 'kill ${pids[*]} 2>/dev/null; wait' EXIT
ip link set lo up
mount -t tmpfs -o mode=755 tmpfs /run && mkdir -p /run/vantrel || { fail "no private /run"; exit 1; }

# Certificates: a CA, the broker's (for 127.0.0.1), a device's, and a CA nobody uses.
cd "$W"
ssl() { openssl "$@" >/dev/null 2>&1 || fail "openssl $1"; }
ssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=login-test-ca
ssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other-ca
ssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
ssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san.ext
ssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=dev-tls
ssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2
chmod 644 ./*.key ./*.crt
printf 'secret-%s\n' "$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')" >password
chmod 600 password
: >passwd
mosquitto_passwd -b passwd fleet "$(cat password)"
chmod 644 passwd
printf 'not-the-password\n' >wrong
chmod 600 wrong
cp password open && chmod 644 open
mkdir -m 777 data
cat >broker.conf <<CONF
per_listener_settings true
listener 1883 127.0.0.1
allow_anonymous false
password_file $W/passwd
listener 8883 127.0.0.1
allow_anonymous false
cafile $W/ca.crt
certfile $W/server.crt
keyfile $W/server.key
require_certificate true
use_identity_as_username true
log_dest file $W/data/broker.log
CONF
mosquitto -c broker.conf &
pids+=($!)
wait_for 10 "the broker" sh -c "ss -ltn | grep -q ':8883 '" || exit 1
mkdir defs
printf '[group root.Site accessControl="admin:3;:1"]\nName string "unnamed"\n' >defs/site.defs
"$BIN/vantreld" -e --state "$W/state" defs 2>vantreld.log &
pids+=($!)
wait_for 10 "vantreld" test -S /run/vantrel/vantrelsocket || exit 1

twin() { # id broker-lines...
    local id=$1
    shift
    { echo "[broker]"; printf '%s\n' "$@"; printf 'connect-timeout-ms=1000\nreconnect-max-ms=300\n'
      printf '[fleet]\ndevice-id=%s\nallow=root.Site\nreport=root.Site\nconfirm-seconds=30\n' "$id"
      printf 'state-file=%s/%s.state\n' "$W" "$id"; } >"$id.conf"
    "$BIN/vantrel-twin" -e -l info -c "$id.conf" 2>"$id.log" &
    pids+=($!)
}
twin dev-tls host=127.0.0.1 port=8883 tls=true ca-file="$W/ca.crt" cert-file="$W/client.crt" key-file="$W/client.key"
twin dev-pass host=127.0.0.1 port=1883 tls=false username=fleet password-file="$W/password"
twin dev-otherca host=127.0.0.1 port=8883 tls=true ca-file="$W/other.crt" cert-file="$W/client.crt" key-file="$W/client.key"
twin dev-wrong host=127.0.0.1 port=1883 tls=false username=fleet password-file="$W/wrong"
printf '[broker]\nhost=127.0.0.1\ntls=false\nusername=fleet\npassword-file=%s/open\n[fleet]\ndevice-id=dev-open\nstate-file=%s/open.state\n' "$W" "$W" >open.conf
"$BIN/vantrel-twin" -e -c open.conf 2>open.log
[ $? -eq 1 ] || fail "a password file every user may read: the bridge did not stop with status 1"
grep -q "readable by every user; refused" open.log || fail "the refused password file is not named: $(cat open.log)"

# A bridge of its own user (nobody), whom the definitions let read root.Site but not write it:
# the fleet's change is refused with vantreld's reason, under that user's rights.
mkdir -m 700 nobody && cp password nobody/password && chown -R 65534:65534 nobody
twin_as_nobody() {
    printf '[broker]\nhost=127.0.0.1\ntls=false\nusername=fleet\npassword-file=%s/nobody/password\n' "$W"
    printf 'reconnect-max-ms=300\n[fleet]\ndevice-id=dev-user\nallow=root.Site\nreport=root.Site\n'
    printf 'state-file=%s/nobody/state\n' "$W"
}
twin_as_nobody >nobody/twin.conf
chmod 644 nobody/twin.conf
setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN/vantrel-twin" -e -l info -c nobody/twin.conf 2>dev-user.log &
pids+=($!)
# One device after the other: vantreld holds one confirmed commit pending at a time.
for id in dev-tls dev-pass dev-user; do
    echo "$id" >ids
    "$BIN/vantrel-fleet-controller" --host 127.0.0.1 --ids ids --version 1 --set root.Site.Name="by-$id" \
        --user fleet --password-file password --timeout "$(awk -v k="$SCALE" 'BEGIN { print 20 * k }')" >push 2>&1 ||
        fail "$id did not report version 1: $(cat push)"
    case $id in
    dev-user) grep -q '^dev-user refused 1 0 .*root.Site.Name' push || fail "dev-user (nobody) was not refused: $(cat push)" ;;
    *) grep -q "^$id applied 1 1 " push || fail "$id: $(cat push)" ;;
    esac
done
[ "$("$BIN/vantrelclient" get root.Site.Name)" = by-dev-pass ] || fail "root.Site.Name is not by-dev-pass"

# The two that must not get in have tried at least twice by now; neither was accepted.
attempts() { [ "$(grep -c "$2" "$1.log")" -ge 2 ]; }
wait_for 20 "dev-otherca's attempts" attempts dev-otherca "failed before it was accepted" ||
    cat dev-otherca.log >&2
wait_for 20 "dev-wrong's refusals" attempts dev-wrong "refused the connection: Connection Refused: not authorised"
for id in dev-otherca dev-wrong; do
    ! grep -q "Connected to the broker" "$id.log" || fail "$id got a connection accepted"
    [ ! -s "$id.state" ] || fail "$id handled a desired document"
done
for f in ./*.log data/broker.log; do
    ! grep -qF "$(cat password)" "$f" || fail "the password is in $f"
done
exit $((failures > 0))
INSIDE
unshare --net --mount --propagation private bash "$WORK/inside.sh" "$BIN" "$WORK"
status=$?
[ $status -eq 0 ] && echo "login_test: all checks passed"
exit $status
