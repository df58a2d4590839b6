#!/bin/sh
# Installs the build into a scratch prefix and builds the example C program against it with
# nothing but pkg-config, as an application on the device would.
set -eu
build=$1 examples=$2 cc=$3
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
pcdir=$(dirname "$(find "$tmp/prefix" -name vantrel.pc | head -n1)")
[ -f "$pcdir/vantrel.pc" ] || { echo "vantrel.pc not installed"; exit 1; }
[ -f "$(find "$tmp/prefix" -name vantrelConfig.cmake | head -n1)" ] || { echo "CMake package config not installed"; exit 1; }
export PKG_CONFIG_PATH="$pcdir"
# The build under test may carry sanitizers; the example then needs their runtime too.
san=""
if nm -D "$build/lib/libvantrel.so.1" | grep -q __asan_init; then san="-fsanitize=address,undefined"; fi
if nm -D "$build/lib/libvantrel.so.1" | grep -q __tsan_init; then san="-fsanitize=thread"; fi
# shellcheck disable=SC2046
$cc -std=c11 -Wall -Wextra -Werror $san -o "$tmp/example" "$examples/vantrel-example.c" \
    $(pkg-config --cflags --libs vantrel)
libdir=$(pkg-config --variable=libdir vantrel)
out=$(ASAN_OPTIONS=detect_leaks=0 LD_LIBRARY_PATH="$libdir" "$tmp/example" 2>&1)
echo "$out"
echo "$out" | grep -q "example: libvantrel is linked" || { echo "example did not run as expected"; exit 1; }
