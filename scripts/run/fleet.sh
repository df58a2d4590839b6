#!/usr/bin/env bash
# ./run fleet [N]: the release build in build-release/, then the fleet in a box with N devices
# (default 100) and every scenario of tools/vantrel-fleet/fleet.sh. FLEET_CONFIRM sets the
# confirm window in seconds (default 30).
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BASE_PKGS[@]}"
log "release build in build-release/"
configure build-release -DCMAKE_BUILD_TYPE=Release
build build-release --target vantreld vantrelclient vantrel-twin vantrel-fleet-controller vantrel-sandbox-helper
devices=${1:-100}
log "fleet of $devices devices"
exec "$ROOT/tools/vantrel-fleet/fleet.sh" "$ROOT/build-release/bin" --devices "$devices" \
    --confirm "${FLEET_CONFIRM:-30}"
