#!/usr/bin/env bash
# ./run package [arm64|armhf]: Debian packages into build-package/ARCH, lintian, then installed
# and run in a clean root made from the Debian archive (mmdebstrap), where systemd starts the
# installed units; docs/packaging.md.
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PACKAGE_PKGS=(debhelper lintian dpkg-dev fakeroot build-essential cmake ninja-build pkgconf
              libglib2.0-dev libexpat1-dev libjson-glib-dev libsystemd-dev libmicrohttpd-dev libpam0g-dev
              libmosquitto-dev
              util-linux mmdebstrap)

# The suite of the clean root, and the archive it comes from: the Debian entries of the machine's
# own apt sources (a deb822 file mmdebstrap reads as it is), else Debian's own mirror.
CLEAN_SUITE=bookworm
clean_mirror() {
    local f
    for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        [ -f "$f" ] && grep -q '^[^#]*debian' "$f" && { echo "$f"; return; }
    done
    echo http://deb.debian.org/debian
}

# What the clean root holds besides the required packages: what the built packages depend on
# (the first of each alternative, without our own packages), systemd and the system bus, which
# start the installed units, and for a native run a C compiler and pkg-config for the example
# program. For a foreign ARCH the libraries are the target's (multiarch) and qemu-user runs them.
clean_includes() { # out arch host
    local out=$1 arch=$2 host=$3 d deps
    local -a own=()
    for d in "$out"/*.deb; do own+=("$(dpkg-deb -f "$d" Package)"); done
    deps=$(for d in "$out"/*.deb; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' |
           sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d' | sort -u)
    {
        for d in $deps; do
            printf '%s\n' "${own[@]}" | grep -qx "${d%%:*}" && continue
            # A foreign build's libraries are the target's; the rest (the system bus) is the
            # machine's, which satisfies them as Multi-Arch: foreign packages.
            if [ "$arch" = "$host" ] || [[ $d == *:* ]] || [[ $d != lib* ]]; then echo "$d"
            else echo "$d:$arch"; fi
        done
        echo systemd; echo dbus; echo "libsystemd0:$arch"
        if [ "$arch" = "$host" ]; then echo gcc; echo libc6-dev; echo pkgconf; else echo qemu-user; fi
    } | sort -u | paste -sd, -
}

# The clean root as a tarball under build-package/clean-root/, made once for each set of
# packages and archive (the name holds a digest of both) and kept between runs.
clean_root() { # out arch host
    local out=$1 arch=$2 host=$3
    local includes mirror key tar archs=$host
    includes=$(clean_includes "$out" "$arch" "$host")
    mirror=$(clean_mirror)
    [ "$arch" != "$host" ] && archs=$host,$arch
    key=$( { echo "$CLEAN_SUITE $archs $includes"; [ -f "$mirror" ] && cat "$mirror" || echo "$mirror"; } |
           sha256sum | cut -c1-16)
    tar=$ROOT/build-package/clean-root/$CLEAN_SUITE-$arch-$key.tar
    if [ ! -f "$tar" ] || [ ! -s "$tar" ]; then
        mkdir -p "$(dirname "$tar")"
        rm -f "$ROOT/build-package/clean-root/$CLEAN_SUITE-$arch-"*.tar
        log "mmdebstrap $CLEAN_SUITE ($archs) from $mirror into build-package/clean-root/"
        if ! as_root mmdebstrap --quiet --variant=apt --mode=root --format=tar --architectures="$archs" \
                --include="$includes" "$CLEAN_SUITE" "$tar.part" "$mirror" >"$out/mmdebstrap.log" 2>&1; then
            tail -20 "$out/mmdebstrap.log" >&2
            rm -f "$tar.part"
            return 1
        fi
        mv "$tar.part" "$tar"
    else
        log "clean root from the cache: build-package/clean-root/$(basename "$tar")"
    fi
    echo "$tar"
}

# Builds from a copy of the tree (dpkg-buildpackage writes next to its source directory), checks
# the results with lintian, then installs them into a clean root made from the Debian archive
# and runs them there (debian/installed-run). The machine's own root, dpkg database and systemd
# configuration are never read or written by that run.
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
        ensure_packages "crossbuild-essential-$arch" "libglib2.0-dev:$arch" "libexpat1-dev:$arch" "libjson-glib-dev:$arch" "libsystemd-dev:$arch" "libmicrohttpd-dev:$arch" "libpam0g-dev:$arch" \
            "libmosquitto-dev:$arch" "pkgconf:$arch" "libstdc++6:$arch" qemu-user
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
    local base
    if ! base=$(clean_root "$out" "$arch" "$host"); then
        log "cannot make the clean root (build-package/$arch/mmdebstrap.log)"
        return 1
    fi
    log "installing into a clean root and running the installed units and programs there"
    local scratch; scratch=$(mktemp -d "$out/root.XXXXXX")
    as_root unshare --mount --propagation private -- bash "$ROOT/debian/installed-run" \
        "$scratch" "$out" "$base" "${run_prefix[@]}" || status=1
    as_root rm -rf "$scratch"
    [ $status -eq 0 ] && log "packages built, checked and run ($arch)" || log "package check FAILED"
    return $status
}

main "$@"
