#!/bin/sh
# Installs the build into a scratch prefix and builds the example C program against it with
# nothing but pkg-config, as an application on the device would, then runs it in the installed
# device in a box.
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
# The example reads and writes a legacy and a mapped parameter, so it runs on the simulated
# device of the installed vantrel-sandbox: that checks the installed box finds its daemons and
# example files as well. Where no namespace can be made, building it is all that is checked.
box=$tmp/prefix/bin/vantrel-sandbox
if ! "$box" -- true 2>"$tmp/probe.err"; then
    if grep -q namespace "$tmp/probe.err"; then
        echo "the example built; not run: $(cat "$tmp/probe.err")"
        exit 0
    fi
    cat "$tmp/probe.err"
    echo "the installed vantrel-sandbox does not start"
    exit 1
fi
out=$(ASAN_OPTIONS=detect_leaks=0 LD_LIBRARY_PATH="$libdir" "$box" -- "$tmp/example" 2>&1) ||
    { echo "$out"; echo "example failed"; exit 1; }
echo "$out"
for line in 'root.Network.HostName is now "example-host"' 'root.Audio.DeviceName is now "Example speaker"'; do
    echo "$out" | grep -qF "$line" || { echo "example did not run as expected: no line $line"; exit 1; }
done
