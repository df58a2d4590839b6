#!/usr/bin/env bash
# ./run package [arm64|armhf]: Debian packages into build-package/ARCH, lintian, then installed
# and run in a throwaway root (an overlay of / in a private mount namespace); docs/packaging.md.
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PACKAGE_PKGS=(debhelper lintian dpkg-dev fakeroot build-essential cmake ninja-build pkgconf
              libglib2.0-dev libexpat1-dev libjson-glib-dev libsystemd-dev util-linux)

# Builds from a copy of the tree (dpkg-buildpackage writes next to its source directory), checks
# the results with lintian, then installs them into an overlay of / inside a private mount
# namespace and runs the installed client against the installed daemon. The machine's own root,
# dpkg database and systemd configuration are never written.
main() {
    local host; host=$(dpkg --print-architecture)
    local arch=${1:-$host}
    local -a extra=() run_prefix=()
    ensure_packages "${PACKAGE_PKGS[@]}"
    if [ "$arch" != "$host" ]; then
        case $arch in
            arm64) run_prefix=(qemu-aarch64 -L /) ;;
            armhf) run_prefix=(qemu-arm -L /) ;;
            *) echo "./run package: architectures: $host (default), arm64, armhf" >&2; return 2 ;;
        esac
        ensure_foreign_arch "$arch"
        ensure_packages "crossbuild-essential-$arch" "libglib2.0-dev:$arch" "libexpat1-dev:$arch" "libjson-glib-dev:$arch" "libsystemd-dev:$arch" \
            "pkgconf:$arch" "libstdc++6:$arch" qemu-user
        extra=(-a"$arch" -Pcross,nocheck)
    fi
    local out=$ROOT/build-package/$arch
    rm -rf "$out"; mkdir -p "$out/src"
    # The working tree as git sees it (tracked and new files, without the ignored build trees).
    git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -c 2>/dev/null | tar -x -C "$out/src"
    log "dpkg-buildpackage -us -uc -b ${extra[*]} in build-package/$arch/src"
    # The suite is not run here: ./run test runs it (debian/rules leaves dh_auto_test empty).
    if ! (cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$JOBS" \
              dpkg-buildpackage -us -uc -b "${extra[@]}" >"$out/build.log" 2>&1); then
        tail -40 "$out/build.log" >&2
        log "package build FAILED (build-package/$arch/build.log)"
        return 1
    fi
    rm -rf "$out/src"
    log "packages (build-package/$arch)"
    (cd "$out" && for d in *.deb; do
        printf '  %-40s %8s bytes  installed %6s KiB\n' "$d" "$(stat -c %s "$d")" \
            "$(dpkg-deb -f "$d" Installed-Size)"
    done)
    log "lintian"
    local lint status=0
    lint=$(cd "$out" && lintian --display-info --pedantic --show-overrides ./*.changes 2>&1 |
           grep -v '^running with root privileges' || true)
    printf '%s\n' "${lint:-  (no tags)}"
    if grep -q '^E:' <<<"$lint"; then log "lintian reported errors"; status=1; fi
    log "installing into a throwaway root and running vantrelclient against vantreld"
    local scratch; scratch=$(mktemp -d "$out/root.XXXXXX")
    as_root unshare --mount --propagation private -- bash "$ROOT/debian/installed-run" \
        "$scratch" "$out" "${run_prefix[@]}" || status=1
    rm -rf "$scratch"
    [ $status -eq 0 ] && log "packages built, checked and run ($arch)" || log "package check FAILED"
    return $status
}

main "$@"
