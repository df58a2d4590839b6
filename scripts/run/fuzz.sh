#!/usr/bin/env bash
# ./run fuzz: the clang build of the fuzz targets in build-fuzz/, each target run for FUZZ_SECONDS
# (default 60) from a copy of its corpus; crashes land in build-fuzz/crash-NAME-*.
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FUZZ_PKGS=(clang libclang-rt-14-dev)

ensure_packages "${BASE_PKGS[@]}" "${FUZZ_PKGS[@]}"
log "clang fuzz build in build-fuzz/"
CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON -DVANTREL_TESTS=OFF
build build-fuzz
secs=${FUZZ_SECONDS:-60} status=0 found=0
for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    found=1
    name=$(basename "$f"); name=${name#fuzz_}
    work=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    log "fuzz $name for ${secs}s"
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$ROOT/$f" -max_total_time="$secs" -print_final_stats=1 \
         -artifact_prefix="$ROOT/build-fuzz/crash-$name-" "$work") || status=1
    rm -rf "$work"
done
[ $found -eq 1 ] || log "no fuzz targets yet"
exit $status
