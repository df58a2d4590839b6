#!/usr/bin/env bash
# ./run size: stripped sizes of the library and the programs (Release) for amd64, arm64 and armhf
# in build-size/ARCH, the daemons' resident memory, and library code that a program defines again;
# non-zero when a goal is not met or an architecture did not build (docs/packaging.md).
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SIZE_PROGRAMS=(vantreld valstashd vantrelclient vantrel-httpd vantrel-twin)
SIZE_LIB_GOAL_KIB=256

# Debian's multiarch triplet of an architecture name.
size_triplet() {
    case $1 in
        amd64) echo x86_64-linux-gnu ;;
        arm64) echo aarch64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
    esac
}

# Release build of the library and the programs for one architecture in build-size/ARCH. A cross
# build takes cmake/toolchains/TRIPLET.cmake when the tree has it, else the compilers and the
# target's pkg-config by name.
size_build() {
    local arch=$1 dir=$ROOT/build-size/$1 triplet; triplet=$(size_triplet "$1")
    local -a args=(-DCMAKE_BUILD_TYPE=Release)
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        args+=(-DVANTREL_BENCH=ON)
    else
        ensure_foreign_arch "$arch"
        ensure_packages "crossbuild-essential-$arch" "libglib2.0-dev:$arch" "libexpat1-dev:$arch" "libjson-glib-dev:$arch" "libsystemd-dev:$arch" "libmicrohttpd-dev:$arch" "libpam0g-dev:$arch" \
            "libmosquitto-dev:$arch" "pkgconf:$arch"
        args+=(-DVANTREL_TESTS=OFF)
        if [ -f "$ROOT/cmake/toolchains/$triplet.cmake" ]; then
            args+=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$triplet.cmake")
        else
            args+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="${triplet%%-*}"
                   -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_CXX_COMPILER="$triplet-g++"
                   -DPKG_CONFIG_EXECUTABLE="/usr/bin/$triplet-pkg-config")
        fi
    fi
    local targets=(vantrel "${SIZE_PROGRAMS[@]}")
    [ "$arch" = "$(dpkg --print-architecture)" ] && targets+=(size_rss)
    configure "$dir" "${args[@]}" && build "$dir" --target "${targets[@]}" >"$dir.log" 2>&1
}

# Bytes of a file after strip --strip-all (a shared object keeps its dynamic symbols).
size_stripped() { # strip-program file
    local tmp; tmp=$(mktemp)
    "$1" --strip-all -o "$tmp" "$2" && stat -c %s "$tmp"
    rm -f "$tmp"
}

# The library's own code as its module archives define it: strong global symbols only. Weak and
# unique symbols (inline functions and variables of headers, template instances) and local ones
# (static helpers) are not the library's code but may legitimately exist in every program.
size_library_symbols() { # nm dir
    find "$2/src" -name 'libvt_*.a' -print0 | xargs -0 "$1" --defined-only 2>/dev/null |
        awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u
}

# Names of a program's symbol table that are also library code (any defined kind but weak):
# a program that links a module archive, or compiles a library source again, shows here.
size_duplicates() { # nm program library-symbols-file
    "$1" --defined-only "$2" 2>/dev/null | awk 'NF == 3 && $2 !~ /^[wWvVuU]$/ { print $3 }' |
        sort -u | comm -12 - "$3"
}

main() {
    ensure_packages "${BASE_PKGS[@]}" libbenchmark-dev binutils
    local archs=(amd64 arm64 armhf) arch built=() missing=()
    mkdir -p build-size
    for arch in "${archs[@]}"; do
        log "release build for $arch in build-size/$arch/"
        if size_build "$arch"; then built+=("$arch"); else
            missing+=("$arch"); log "the $arch build failed (build-size/$arch.log)"; fi
    done
    local -A bytes=() dup=() links=()
    local syms; syms=$(mktemp)
    for arch in "${built[@]}"; do
        local triplet dir=build-size/$arch strip_tool=strip nm_tool=nm readelf_tool=readelf
        triplet=$(size_triplet "$arch")
        if [ "$arch" != "$(dpkg --print-architecture)" ]; then
            strip_tool=$triplet-strip nm_tool=$triplet-nm readelf_tool=$triplet-readelf
        fi
        bytes[$arch,lib]=$(size_stripped "$strip_tool" "$(readlink -f "$dir/lib/libvantrel.so.1")")
        size_library_symbols "$nm_tool" "$dir" >"$syms"
        for p in "${SIZE_PROGRAMS[@]}"; do
            bytes[$arch,$p]=$(size_stripped "$strip_tool" "$dir/bin/$p")
            local overlap; overlap=$(size_duplicates "$nm_tool" "$dir/bin/$p" "$syms")
            dup[$arch,$p]=$(printf '%s' "$overlap" | grep -c . || true)
            [ -n "$overlap" ] && dup[$arch,$p,names]=$(head -5 <<<"$overlap" | tr '\n' ' ')
            "$readelf_tool" -d "$dir/bin/$p" | grep -q 'NEEDED.*\[libvantrel\.so\.1\]' &&
                links[$arch,$p]="links libvantrel.so.1" || links[$arch,$p]="does not link libvantrel"
        done
    done
    rm -f "$syms"
    local rss=()
    if [[ " ${built[*]} " == *" $(dpkg --print-architecture) "* ]]; then
        log "resident memory of the daemons ($(dpkg --print-architecture), native)"
        mapfile -t rss < <(build-size/"$(dpkg --print-architecture)"/bench/size_rss 10000 |
                           sed -n 's/^RSS|//p') || true
    fi
    kib() { [ -n "${1:-}" ] && awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }' || echo "-"; }

    echo
    printf '%-52s %14s %14s %14s\n' "stripped size (Release, strip --strip-all)" "${archs[@]}"
    printf '%.0s-' {1..97}; echo
    local label key
    for key in lib "${SIZE_PROGRAMS[@]}"; do
        label=$key; [ "$key" = lib ] && label=libvantrel.so.1
        printf '%-52s' "$label"
        for arch in "${archs[@]}"; do printf ' %14s' "$(kib "${bytes[$arch,$key]:-}")"; done
        echo
    done
    echo
    printf '%-52s %14s\n' "resident memory (VmRSS, $(dpkg --print-architecture))" "KiB"
    printf '%.0s-' {1..67}; echo
    if [ ${#rss[@]} -eq 0 ]; then echo "(not measured: the native build or size_rss failed)"; fi
    for row in "${rss[@]}"; do printf '%-52s %14s\n' "${row%|*}" "${row##*|}"; done
    echo
    printf '%-52s %14s %14s %14s\n' "library code defined again in a program" "${archs[@]}"
    printf '%.0s-' {1..97}; echo
    local status=0
    for p in "${SIZE_PROGRAMS[@]}"; do
        printf '%-52s' "$p (${links[${built[0]:-none},$p]:-?})"
        for arch in "${archs[@]}"; do
            local n=${dup[$arch,$p]:-}
            printf ' %14s' "${n:+$n symbols}"
            [ -n "$n" ] && [ "$n" != 0 ] && status=1
        done
        echo
        for arch in "${built[@]}"; do
            [ -n "${dup[$arch,$p,names]:-}" ] && echo "    $arch: ${dup[$arch,$p,names]}..."
        done
    done
    echo
    local goal=${bytes[arm64,lib]:-}
    if [ -n "$goal" ]; then
        local verdict="met"
        [ "$goal" -gt $((SIZE_LIB_GOAL_KIB * 1024)) ] && { verdict="NOT met"; status=1; }
        echo "goal: libvantrel.so.1 at most $SIZE_LIB_GOAL_KIB KiB stripped on arm64: $(kib "$goal"), $verdict"
    else
        echo "goal: libvantrel.so.1 at most $SIZE_LIB_GOAL_KIB KiB stripped on arm64: not measured (no arm64 build)"
        status=1
    fi
    echo "goal: no program defines library code of its own (0 in every column above)"
    [ ${#missing[@]} -eq 0 ] || { echo "missing: ${missing[*]} (the build failed; see build-size/ARCH.log)"; status=1; }
    return $status
}

main "$@"
