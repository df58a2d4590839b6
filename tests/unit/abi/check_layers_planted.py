#!/usr/bin/env python3
"""The layering check catches what it is there for: in a copy of the tree, each planted include
below makes check_layers.py fail with a line naming the planted file, and the copy without a
plant passes.

Usage: check_layers_planted.py CHECK_LAYERS ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile

# file to create (relative to the copy), the line planted in it, what the fault line must hold
PLANTS = [
    ("services/valstashd/planted.cpp", '#include "mappinglayer/mappinglayer_internal.h"',
     "is internal to the library"),
    ("services/vantreld/planted.h", '#include "registry/registry_internal.h"',
     "is internal to the library"),
    ("tools/vantrelclient/planted.cpp", '#include "cache/valstash_internal.h"',
     "is internal to the library"),
    ("services/common/planted.cpp", '#include "legacy/client.h"', "is internal to the library"),
    ("tools/vantrelclient/planted.cpp", '#include "no_such_header.h"',
     "is a header of neither its folder nor common/"),
    ("tools/vantrelclient/planted.cpp", "#include <vantrel/internal.h>", "is no public header"),
    ("src/datarep/planted.h", '#include "mappinglayer/mappinglayer_internal.h"',
     "not in DEPS of 'datarep'"),
    ("src/contract/planted.h", '#include "legacy/client.h"', "shared header includes the module"),
]


def run(check, copy):
    dirs = [os.path.join(copy, d) for d in ("src", "include/vantrel", "services", "tools")]
    p = subprocess.run([sys.executable, check] + dirs, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    check, root = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-layers-") as tmp:
        base = os.path.join(tmp, "tree")
        for d in ("src", "include", "services", "tools"):
            shutil.copytree(os.path.join(root, d), os.path.join(base, d))
        rc, out = run(check, base)
        if rc != 0:
            failures.append(f"the unplanted copy fails (status {rc}):\n{out}")
        for path, line, expected in PLANTS:
            copy = os.path.join(tmp, "planted")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(base, copy)
            with open(os.path.join(copy, path), "a") as f:
                f.write(line + "\n")
            rc, out = run(check, copy)
            hit = [l for l in out.splitlines() if path in l and expected in l]
            if rc != 1 or not hit:
                failures.append(f"{path} with {line}: status {rc}, no line with '{expected}':\n{out}")
    for f in failures:
        print(f)
    if not failures:
        print(f"{len(PLANTS)} planted includes, each caught")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
