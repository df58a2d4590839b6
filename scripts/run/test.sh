#!/usr/bin/env bash
# ./run test: the format check, the ASan+UBSan build with -Werror in build/, every test, then the
# threaded tests under ThreadSanitizer in build-tsan/. Exits with the tests' status.
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

format_check() {
    log "format check ($CLANG_FORMAT)"
    local bad
    bad=$(git ls-files '*.c' '*.cpp' '*.h' | xargs -r "$CLANG_FORMAT" --dry-run 2>&1 |
          sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*-Wclang-format-violations.*/\1/p' | sort -u)
    [ -z "$bad" ] && return 0
    printf 'not formatted (./run format fixes them):\n%s\n' "$bad" >&2
    return 1
}

ensure_packages "${BASE_PKGS[@]}"
status=0
format_check || status=1
log "build (AddressSanitizer + UndefinedBehaviorSanitizer, warnings are errors) in build/"
configure build -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_WERROR=ON
build build
log "tests"
# shellcheck disable=SC2086
# On a machine of few CPUs, twice as many tests as CPUs: several tests spend most of their time
# waiting (the legacy client's real-time retries alone take 70 s), and the suite's bounds scale
# with the build rather than racing the machine.
TEST_JOBS=${TEST_JOBS:-$(( JOBS < 4 ? 2 * JOBS : JOBS ))}
ctest --test-dir build -j "$TEST_JOBS" --output-on-failure ${CTEST_ARGS:-} || status=$?
if ctest --test-dir build -N -L tsan 2>/dev/null | grep -q "Total Tests: [1-9]"; then
    log "threaded tests under ThreadSanitizer in build-tsan/"
    configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_TSAN=ON -DVANTREL_WERROR=ON
    # Only what the threaded tests run (their programs and the daemons they start): on a 2-core
    # machine a whole second build would double the run.
    build build-tsan --target tsan_programs
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir build-tsan -j "$JOBS" --output-on-failure -L tsan || status=$?
fi
[ $status -eq 0 ] && log "all tests passed" || log "tests FAILED"
exit $status
