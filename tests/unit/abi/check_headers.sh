#!/bin/sh
# Every public header compiles on its own, as C11 and as C++20, without warnings.
set -eu
inc=$1 cc=$2 cxx=$3
glib=$(pkg-config --cflags glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
status=0
for h in "$inc"/vantrel/*.h; do
    name=vantrel/$(basename "$h")
    for lang in c c++; do
        if [ $lang = c ]; then comp=$cc std=-std=c11; else comp=$cxx std=-std=c++20; fi
        # shellcheck disable=SC2086
        if ! printf '#include <%s>\n#include <%s>\nint vantrel_header_check;\n' "$name" "$name" |
            $comp $std -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$inc" $glib -x $lang -; then
            echo "FAIL: $name as $lang"
            status=1
        fi
    done
done
[ $status = 0 ] && echo "all headers compile alone as C11 and C++20"
exit $status
