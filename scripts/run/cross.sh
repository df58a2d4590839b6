#!/usr/bin/env bash
# ./run cross arm64|armhf: the cross build for 64-bit or 32-bit ARM in build-cross-ARCH, every
# test run under qemu-user (docs/developing.md, Cross builds).
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The target's binaries run under qemu-user. ctest starts the test programs through the emulator
# the toolchain file names; whatever those programs start in turn (the daemons, vantrelclient, a
# death test re-running its own program) reaches qemu through binfmt_misc. That registration lives
# in a binfmt_misc instance of a private user namespace (Linux 6.7 and later), so the machine's
# own registrations stay as they are. The user namespace maps every id onto itself: tests switch
# to other users, and root inside is root outside for every file.

# Sets TRIPLET, QEMU and ELF_MAGIC/ELF_MASK (executables and shared objects of that machine).
cross_target() {
    local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    case "$1" in
        arm64) TRIPLET=aarch64-linux-gnu QEMU=qemu-aarch64
               ELF_MAGIC='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
        armhf) TRIPLET=arm-linux-gnueabihf QEMU=qemu-arm
               ELF_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
        *) return 1 ;;
    esac
    ELF_MASK=$mask
}

# Inside the private user and mount namespace: register qemu for the target's binaries, then run
# the given command. The multiarch packages put the target's loader and libraries where the
# binaries look for them, so qemu needs no -L (QEMU_LD_PREFIX).
cross_namespace_main() { # arch command...
    cross_target "$1"; shift
    local bf=/proc/sys/fs/binfmt_misc
    if ! mount -t binfmt_misc binfmt_misc "$bf" 2>/dev/null; then
        log "binfmt_misc cannot be mounted in a user namespace here (it needs Linux 6.7 or later)"
        return 1
    fi
    printf ':vantrel-%s:M::%s:%s:%s:F' "$QEMU" "$ELF_MAGIC" "$ELF_MASK" "$(command -v "$QEMU")" >"$bf/register"
    exec "$@"
}

# Runs a command in a new user and mount namespace with the identity mapping of every id.
in_cross_namespace() { # arch command...
    local sync; sync=$(mktemp -d)
    mkfifo "$sync/go"
    unshare --user --mount --propagation private -- \
        sh -c 'read -r _ <"$0" && exec "$@"' "$sync/go" bash "$ROOT/scripts/run/cross.sh" --in-namespace "$@" &
    local pid=$!
    while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do
        sleep 0.02
    done
    echo "0 0 4294967295" >"/proc/$pid/uid_map"
    echo "0 0 4294967295" >"/proc/$pid/gid_map"
    echo go >"$sync/go"
    local status=0
    wait "$pid" || status=$?
    rm -rf "$sync"
    return $status
}

main() {
    local arch=${1:-}
    if ! cross_target "$arch"; then
        echo "usage: ./run cross arm64|armhf" >&2
        return 2
    fi
    local started=$SECONDS
    [ "$(id -u)" -eq 0 ] || { log "./run cross needs root (user namespace mappings, packages)"; return 1; }
    ensure_packages "${BASE_PKGS[@]}"
    ensure_foreign_arch "$arch"
    ensure_packages "g++-$TRIPLET" qemu-user "libglib2.0-dev:$arch" "libexpat1-dev:$arch" "libjson-glib-dev:$arch" "libsystemd-dev:$arch" "libmicrohttpd-dev:$arch" "libpam0g-dev:$arch" \
        "libmosquitto-dev:$arch" "libpam-modules:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" "libstdc++6:$arch"
    local dir=build-cross-$arch
    # No sanitizers: the tests ask for leak checks, and LeakSanitizer cannot stop the threads of a
    # process under qemu-user. ./run test covers ASan+UBSan natively.
    log "cross build for $arch ($TRIPLET, warnings are errors) in $dir/"
    configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$TRIPLET.cmake" \
        -DCMAKE_BUILD_TYPE=Debug -DVANTREL_WERROR=ON
    build "$dir"
    local skipped
    skipped=$(ctest --test-dir "$dir" -N -L no-emulation | sed -n 's/^ *Test *#[0-9]*: //p')
    if [ -n "$skipped" ]; then
        log "not run under emulation (see docs/developing.md, Cross builds):"
        printf '  %s\n' $skipped >&2
    fi
    log "tests under $QEMU"
    local status=0
    # shellcheck disable=SC2086
    in_cross_namespace "$arch" ctest --test-dir "$dir" -j "$JOBS" --output-on-failure -LE no-emulation \
        ${CTEST_ARGS:-} || status=$?
    log "cross run for $arch took $((SECONDS - started)) s"
    [ $status -eq 0 ] && log "all tests passed under emulation" || log "tests FAILED under emulation"
    return $status
}

# The script runs itself again inside the namespace (in_cross_namespace) with --in-namespace.
if [ "${1:-}" = --in-namespace ]; then
    shift
    cross_namespace_main "$@"
fi
main "${1:-}"
