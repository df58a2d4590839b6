#!/usr/bin/env bash
# ./run format: clang-format over the project's C and C++ sources, in place.
# shellcheck source=scripts/run/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages clang-format-14
git ls-files '*.c' '*.cpp' '*.h' | xargs -r "$CLANG_FORMAT" -i
