#!/bin/sh
# The dynamic symbols libvantrel defines must be exactly the names of its version script.
set -eu
lib=$1 map=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
sed -e 's:/\*.*\*/::g' "$map" | awk '/global:/{on=1; next} /local:/{on=0} on' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*;' | tr -d ';' | sort -u >"$tmp/listed"
nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u >"$tmp/exported"
if ! diff -u "$tmp/listed" "$tmp/exported" >"$tmp/diff"; then
    echo "exported names differ from $map (- listed only, + exported only):"
    grep -E '^[-+][^-+]' "$tmp/diff"
    exit 1
fi
echo "$(wc -l <"$tmp/listed") names exported, as listed"
