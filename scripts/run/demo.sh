#!/usr/bin/env bash
# ./run demo: builds into build-demo/ and runs the tour of examples/demo.sh, which installs the
# build into a scratch prefix itself, builds examples/vantrel-example.c against it with pkg-config
# and runs it in the device in a box.
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BASE_PKGS[@]}"
log "build in build-demo/"
configure build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF
build build-demo
exec "$ROOT/examples/demo.sh" "$ROOT/build-demo"
