# What the entries of ./run share: the tree's root, the package lists, installing what is missing,
# configuring and building a build tree, and the log line. Sourced by each scripts/run/*.sh, never
# run on its own.
# shellcheck disable=SC2034 # the lists and names here are for the entries that source this file
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

# What ./run test and ./run demo need on a fresh Debian 12 machine; the other entries add theirs.
# chromium and chromium-driver are the browser of the web page's test; openssl hashes the box's
# web password; the demo calls the HTTP API with curl.
BASE_PKGS=(cmake ninja-build g++ pkg-config libglib2.0-dev libexpat1-dev dbus-daemon dbus strace
           libgtest-dev libgmock-dev googletest util-linux bsdutils binutils libxml2-utils
           python3 clang-format-14 man-db groff-base libsystemd-dev libjson-glib-dev
           libmosquitto-dev mosquitto iproute2 nftables libmicrohttpd-dev libpam0g-dev openssl
           chromium chromium-driver curl)

# The project's sources as clang-format writes them (the version .clang-format names).
CLANG_FORMAT=clang-format-14

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# "sudo" when not root, for the commands that change the machine's packages.
as_root() {
    if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Several builds may share the machine: wait for another apt-get instead of failing.
    local apt=(apt-get -o DPkg::Lock::Timeout=600)
    if ! as_root "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
        as_root "${apt[@]}" update
        as_root "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
    fi
}

# A foreign architecture for multiarch packages (name:ARCH); apt learns its lists once.
ensure_foreign_arch() {
    local arch=$1
    [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    log "adding the $arch architecture to dpkg"
    as_root dpkg --add-architecture "$arch"
    as_root apt-get -o DPkg::Lock::Timeout=600 update
}

configure() { # dir, cmake args...
    local dir=$1; shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

build() { # dir [targets...]
    local dir=$1; shift
    cmake --build "$dir" -j "$JOBS" "$@"
}
