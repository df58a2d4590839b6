#!/usr/bin/env bash
# What every installed tool has: --version with the project's version, manual pages that render
# without warnings and whose SEE ALSO pages exist, the client's bash completion, and an install
# from which the programs find libvantrel.so.1 without LD_LIBRARY_PATH.
#
#   tools_test.sh BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail
BUILD=$1
SOURCE=$2
VERSION=$3
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# --version: "NAME VERSION" (the client says "NAME (libvantrel) VERSION").
for program in vantreld valstashd vantrelclient vantrel-sandbox vantrel-example-service; do
    out=$("$BUILD/bin/$program" --version 2>&1)
    status=$?
    [ $status -eq 0 ] || fail "$program --version: status $status"
    case $out in
        "$program $VERSION" | "$program (libvantrel) $VERSION") ;;
        *) fail "$program --version printed [$out]" ;;
    esac
done

# Bash completion: commands and options come from the client itself.
complete_words() { # words... (the last one is completed)
    bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vantrelclient;
             printf "%s\n" "${COMPREPLY[@]}"' _ "$SOURCE/packaging/bash-completion/vantrelclient" "$@"
}
out=$(complete_words "$BUILD/bin/vantrelclient" "s" | sort | tr '\n' ' ')
[ "$out" = "set sync " ] || fail "completion of 's': [$out]"
out=$(complete_words "$BUILD/bin/vantrelclient" get --js | tr '\n' ' ')
[ "$out" = "--json " ] || fail "completion of '--js': [$out]"
# Names after where, as after get (no stack here: the root, from which completion goes on).
out=$(complete_words "$BUILD/bin/vantrelclient" where ro | sort | tr '\n' ' ')
[ "$out" = "root root. " ] || fail "completion after 'where': [$out]"

# The zsh completion at least parses, where zsh is installed.
if command -v zsh >/dev/null; then
    zsh -n "$SOURCE/packaging/zsh-completion/_vantrelclient" || fail "zsh completion does not parse"
fi

# Manual pages, as installed (some are made at build time from their Markdown source): no
# warnings from groff or man, and every SEE ALSO page is one of them.
check_pages() { # prefix
    pages=("$1"/share/man/man[18]/*.[18])
    [ ${#pages[@]} -eq 6 ] || fail "expected six manual pages, found ${#pages[@]}"
    names=()
    for page in "${pages[@]}"; do names+=("$(basename "$page")"); done
    for page in "${pages[@]}"; do
        warnings=$(groff -t -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
        if command -v man >/dev/null; then
            rendered=$(MANWIDTH=80 man -l --warnings "$page" 2>"$BUILD/man.err")
            [ -s "$BUILD/man.err" ] && fail "man warns about $page: $(cat "$BUILD/man.err")"
            grep -q '^NAME' <<<"$rendered" || fail "$page renders without a NAME section"
        fi
        refs=$(sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page" | grep -o '\\fB\([^\\]\|\\-\)*\\fR([0-9])' |
               sed 's/\\fB\(.*\)\\fR(\([0-9]\))/\1.\2/; s/\\-/-/g')
        [ -n "$refs" ] || fail "$page has no SEE ALSO references"
        for ref in $refs; do
            printf '%s\n' "${names[@]}" | grep -qx -- "$ref" || fail "$page refers to $ref, which is not shipped"
        done
    done
}

# An install into a fresh prefix: the programs find the library by their RUNPATH, and its pages.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if cmake --install "$BUILD" --prefix "$prefix" >/dev/null; then
    check_pages "$prefix"
    for program in bin/vantrelclient sbin/vantreld sbin/valstashd sbin/vantrel-httpd sbin/vantrel-twin; do
        out=$(env -u LD_LIBRARY_PATH "$prefix/$program" --version 2>&1) ||
            fail "installed $program does not run: $out"
    done
    for f in share/man/man1/vantrelclient.1 share/man/man1/vantrel-sandbox.1 share/man/man8/vantreld.8 \
        share/man/man8/valstashd.8 share/man/man8/vantrel-httpd.8 share/man/man8/vantrel-twin.8 \
        share/bash-completion/completions/vantrelclient \
        share/zsh/vendor-completions/_vantrelclient bin/vantrel-sandbox \
        sbin/vantrel-example-service libexec/vantrel/vantrel-sandbox-helper \
        share/doc/libvantrel/examples/device.defs \
        share/doc/libvantrel/examples/config-service/vantrel-example.xml \
        share/doc/libvantrel/examples/config-service/com.trelk.VantrelExample.conf \
        share/doc/libvantrel/examples/config-service/vantrel-example-service.service; do
        [ -e "$prefix/$f" ] || fail "not installed: $f"
    done
    out=$("$prefix/bin/vantrel-sandbox" --version 2>&1)
    [ "$out" = "vantrel-sandbox $VERSION" ] || fail "installed vantrel-sandbox --version: [$out]"
else
    fail "cmake --install failed"
fi

[ $failures -eq 0 ] && echo "all tool checks passed"
exit $((failures > 0))
