#!/usr/bin/env bash
# The Python binding's tests (test_*.py beside this script, unittest) inside vantrel-sandbox: the
# real vantreld and valstashd, a private system bus with the example configuration service and
# its mapping. The module comes from the source tree and loads the build tree's libvantrel.so.1.
#
#   python_test.sh BIN_DIR LIB_DIR SOURCE_DIR LAYOUT_PROBE PYTHON [ASAN_RUNTIME]
#
# With ASAN_RUNTIME (a build with AddressSanitizer) the interpreter runs with it preloaded, as a
# sanitized library needs, and with Python's own allocator replaced by malloc so that
# LeakSanitizer sees every block: a string, context or list the binding does not release is
# reported at exit and fails the run.
set -uo pipefail
BIN=$1 LIB=$2 SOURCE=$3 PROBE=$4 PYTHON=$5 ASAN_RUNTIME=${6:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if ! "$BIN/vantrel-sandbox" -- true 2>"$WORK/probe.err"; then
    if grep -q "namespace" "$WORK/probe.err"; then
        echo "SKIP: $(cat "$WORK/probe.err")"
        exit 77
    fi
    echo "FAIL: an empty box does not start: $(cat "$WORK/probe.err")" >&2
    exit 1
fi

env=(LD_LIBRARY_PATH="$LIB" PYTHONPATH="$SOURCE/python" PYTHONDONTWRITEBYTECODE=1
     VANTREL_SOURCE_DIR="$SOURCE" VANTREL_LAYOUT_PROBE="$PROBE")
if [ -n "$ASAN_RUNTIME" ]; then
    # Only the interpreter gets the runtime: the box's shells and bus are not instrumented.
    env+=(LD_PRELOAD="$ASAN_RUNTIME" PYTHONMALLOC=malloc VANTREL_TEST_ASAN=1
          ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=23")
fi
# The leak report comes after unittest's summary, at the interpreter's exit; its status is 23.
"$BIN/vantrel-sandbox" -- env "${env[@]}" "$PYTHON" -m unittest discover -v -s "$HERE" -p 'test_*.py'
status=$?
[ $status -eq 23 ] && echo "FAIL: LeakSanitizer found memory the binding did not release" >&2
exit $status
