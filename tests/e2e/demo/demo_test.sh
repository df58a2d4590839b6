#!/usr/bin/env bash
# examples/demo.sh end to end, non-interactively: every step passes against this build and the
# demo leaves nothing behind; a step whose outcome is wrong fails the demo, names the step, keeps
# the box's logs and still stops everything the box started.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR CC
set -uo pipefail
SRC=$1 BUILD=$2 CC_PROGRAM=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
has() { # what file fixed-text
    grep -qF -- "$3" "$2" || fail "$1: no line with [$3]"
}

if ! "$BUILD/bin/vantrel-sandbox" -- true 2>"$WORK/probe.err"; then
    if grep -q namespace "$WORK/probe.err"; then
        echo "SKIP: $(cat "$WORK/probe.err")"
        exit 77
    fi
    fail "an empty box does not start: $(cat "$WORK/probe.err")"
fi

# The example program is built against this build's library: a sanitizer build needs the
# sanitizer's runtime in the program too.
san="" symbols=$(nm -D "$BUILD/lib/libvantrel.so.1")
if grep -q __asan_init <<<"$symbols"; then san=" -fsanitize=address,undefined"; fi
if grep -q __tsan_init <<<"$symbols"; then san=" -fsanitize=thread"; fi

# Every step passes; the scratch directory goes with the demo.
mkdir "$WORK/tmp"
TMPDIR=$WORK/tmp CC="$CC_PROGRAM$san" "$SRC/examples/demo.sh" "$BUILD" >"$WORK/pass.out" 2>&1
status=$?
sed 's/\x1b\[[0-9;]*m//g' "$WORK/pass.out" >"$WORK/pass.txt"
if [ $status -ne 0 ]; then
    cat "$WORK/pass.txt"
    fail "the demo ended with status $status"
fi
for text in "Part 1: the parameter daemon vantreld" "Part 2: the whole system in the device in a box" \
    "root.Audio.Volume: mapped (D-Bus)" 'root.Audio.DeviceName is now "Example speaker"' \
    "Parameter:root.Audio.DeviceName" "set legacy root.Network.HostName=watched-camera (was example-host)" \
    "set cache root.Network.MTU=1400 (was 1500)" "set cache root.Audio.Volume=45 (was 35)" \
    "broken.xml:10: not well-formed XML" "What a name is: the schema" \
    "== A network change set: rolled back unless confirmed" \
    "not confirmed: after its 3 seconds vantreld puts all three back" "== Done"; do
    has "the demo's output" "$WORK/pass.txt" "$text"
done
# With vantrel-httpd built, the box serves the web page and the demo calls its API.
if [ -x "$BUILD/bin/vantrel-httpd" ]; then
    for text in "== The device's web page: vantrel-httpd serves it" "(HTTP 422)" \
        "root.Network.IPAddress=192.168.0.90" "(HTTP 401)"; do
        has "the demo's web page step" "$WORK/pass.txt" "$text"
    done
fi
grep -qE 'valstashd\[[0-9]+\]: Cache hits [1-9][0-9]*, misses' "$WORK/pass.txt" ||
    fail "the demo shows no cache hit"
grep -q "step failed" "$WORK/pass.txt" && fail "a passing demo reports a failed step"
leftover=$(ls -A "$WORK/tmp")
[ -z "$leftover" ] || fail "the demo left files behind: $leftover"

# An example program that prints what the real one prints but writes nothing: the check after
# it finds the values unchanged, and the demo fails there.
cat >"$WORK/liar.c" <<'LIAR'
#include <stdio.h>
int main(void)
{
    puts("root.Network.HostName is now \"example-host\"");
    puts("root.Audio.DeviceName is now \"Example speaker\"");
    return 0;
}
LIAR
cat >"$WORK/liar-cc" <<LIARCC
#!/bin/sh
# Compiles liar.c wherever vantrel-example.c is asked for.
for a; do
    shift
    case \$a in */vantrel-example.c) a=$WORK/liar.c ;; esac
    set -- "\$@" "\$a"
done
exec $CC_PROGRAM$san "\$@"
LIARCC
chmod +x "$WORK/liar-cc"
mkdir "$WORK/tmp2"
TMPDIR=$WORK/tmp2 CC=$WORK/liar-cc "$SRC/examples/demo.sh" "$BUILD" >"$WORK/fail.out" 2>&1
status=$?
sed 's/\x1b\[[0-9;]*m//g' "$WORK/fail.out" >"$WORK/fail.txt"
if [ $status -ne 1 ]; then
    cat "$WORK/fail.txt"
    fail "a demo with a wrong step ended with status $status, not 1"
fi
has "the failed demo" "$WORK/fail.txt" \
    "demo: step failed: 'vantrelclient get root.Network.HostName root.Audio.DeviceName' shows no line matching /^root\.Network\.HostName=example-host\$/"
grep -q "== The migrated-parameter report" "$WORK/fail.txt" && fail "the demo went on after a failed step"
kept=$(sed -n 's/^demo: the logs of the box are kept in //p' "$WORK/fail.txt")
if [ -z "$kept" ] || [ ! -s "$kept/syslog" ]; then
    fail "the failed demo kept no logs of the box ([$kept])"
else
    # valstashd logs its counters when it stops; its pid and vantreld's are in the log.
    has "the kept box's system log" "$kept/syslog" "Cache hits"
    while read -r pid; do
        kill -0 "$pid" 2>/dev/null && fail "process $pid of the box still runs after the failed demo"
    done < <(sed -n 's/^.* \(valstashd\|vantreld\)\[\([0-9]*\)\]: .*$/\2/p' "$kept/syslog" | sort -u)
    grep -q 'vantreld\[' "$kept/syslog" || fail "the kept system log has nothing of vantreld"
fi

[ $failures -eq 0 ] && echo "PASS"
exit $((failures > 0))
