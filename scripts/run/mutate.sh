#!/usr/bin/env bash
# ./run mutate [--only NAME]...: the faults of tests/mutate/mutate.py put into the product one at
# a time in build-mutate/, each rebuilt and run against the whole suite (not part of ./run test).
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BASE_PKGS[@]}"
log "faults one at a time in build-mutate/ (not part of ./run test)"
exec python3 "$ROOT/tests/mutate/mutate.py" "$ROOT" "$ROOT/build-mutate" --jobs "$JOBS" "$@"
