#!/usr/bin/env python3
"""The library's folders are its modules, and its includes follow the module graph.

Each directory of src/ that has a CMakeLists.txt defines exactly one vantrel_module named after
it, compiles every .cpp it holds and nothing from elsewhere. A source or header of a module may
include its own folder's headers, src/support/ and src/contract/ (header only, no module of
their own), <vantrel/common.h> and the headers of the modules it names in DEPS: "<folder>/x.h"
belongs to that folder's module and <vantrel/<name>.h> to the module <name>.
VANTREL_MODULE_DIRS of src/CMakeLists.txt lists every module after its DEPS, so neither the
module graph nor the folder include graph has a cycle.

The programs (each folder below PROGRAMS_DIR, such as services/ and tools/) link the library
through its exported calls only. A program's file may include the public headers
<vantrel/*.h>, src/support/, src/contract/, the codecs both ends of a socket share
(SHARED_CODECS), its own folder's headers and those of its tree's common/ folder (a caller of
the library under services/ may use tools/common/ too, "common/x.h"), and no other
header of the library: a module's internals are not a program's to use.

Usage: check_layers.py SRC_DIR INCLUDE_DIR [PROGRAMS_DIR...]   (exit status 1 with one line per
fault)
"""
import os
import re
import sys

SHARED_PUBLIC = {"common"}  # <vantrel/common.h>: macros, codes, modes; any module may include it
SHARED_FOLDERS = {"support", "contract"}  # header only, no module of their own
# Header-only codecs shared by the library and the programs: those of the sockets (the clients and
# the daemons) and the compiled form of the mapping directories (the loader and the compiler).
SHARED_CODECS = {"legacy/protocol.h", "legacy/wire.h", "cache/wire.h", "mapping/compiled_form.h"}
PROGRAM_COMMON = "common"  # a folder of PROGRAMS_DIR whose headers every program there may use

faults = []


def fault(text):
    faults.append(text)


def cmake_words(text):
    text = re.sub(r"#[^\n]*", "", text)
    return text.split()


def read_modules(src):
    top = open(os.path.join(src, "CMakeLists.txt")).read()
    m = re.search(r"set\(VANTREL_MODULE_DIRS\s+([^)]*)\)", top)
    if not m:
        fault("src/CMakeLists.txt: no VANTREL_MODULE_DIRS")
        return [], {}
    order = cmake_words(m.group(1))
    modules = {}
    for entry in sorted(os.listdir(src)):
        folder = os.path.join(src, entry)
        lists = os.path.join(folder, "CMakeLists.txt")
        if not os.path.isdir(folder) or entry in SHARED_FOLDERS:
            continue
        if not os.path.exists(lists):
            fault(f"src/{entry}/: no CMakeLists.txt, so no module")
            continue
        calls = re.findall(r"vantrel_module\(([^)]*)\)", re.sub(r"#[^\n]*", "", open(lists).read()))
        if len(calls) != 1:
            fault(f"src/{entry}/CMakeLists.txt: {len(calls)} modules, one expected")
            continue
        words = cmake_words(calls[0])
        name, section, parts = words[0], None, {"SOURCES": [], "DEPS": []}
        for w in words[1:]:
            if w in parts:
                section = w
            elif section:
                parts[section].append(w)
        if name != entry:
            fault(f"src/{entry}/CMakeLists.txt: module '{name}' in folder '{entry}'")
        modules[entry] = parts
        for source in parts["SOURCES"]:
            if "/" in source or not os.path.exists(os.path.join(folder, source)):
                fault(f"src/{entry}: source '{source}' is not a file of the folder")
        for cpp in sorted(f for f in os.listdir(folder) if f.endswith(".cpp")):
            if cpp not in parts["SOURCES"]:
                fault(f"src/{entry}/{cpp}: not among the module's SOURCES")
    for entry in sorted(set(modules) - set(order)):
        fault(f"src/{entry}: missing from VANTREL_MODULE_DIRS")
    for entry in order:
        if entry not in modules:
            fault(f"VANTREL_MODULE_DIRS: '{entry}' is no module folder")
    return order, modules


def include_targets(path, public, modules):
    """(line number, owning module or shared marker) of each include of the project."""
    out = []
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
        if not m:
            continue
        quoted, target = m.group(1) == '"', m.group(2)
        if target.startswith("vantrel/"):
            name = target[len("vantrel/") :].removesuffix(".h")
            if name in SHARED_PUBLIC:
                continue
            if name not in modules or name not in public:
                fault(f"{path}:{number}: <{target}> is the header of no module")
                continue
            out.append((number, name, target))
        elif quoted:
            folder = target.split("/")[0] if "/" in target else None
            if folder in SHARED_FOLDERS:
                out.append((number, folder, target))
            elif folder in modules:
                out.append((number, folder, target))
            else:
                fault(f'{path}:{number}: "{target}" names no module folder')
    return out


def find_cycle(graph):
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for succ in sorted(graph.get(node, ())):
            if state.get(succ) == "open":
                return stack[stack.index(succ) :] + [succ]
            if succ not in state:
                cycle = visit(succ)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check_program_file(path, folder, common, public):
    """The includes of one file of a program folder."""
    for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
        if not m:
            continue
        quoted, target = m.group(1) == '"', m.group(2)
        if target.startswith("vantrel/"):
            if target[len("vantrel/") :].removesuffix(".h") not in public:
                fault(f"{path}:{number}: <{target}> is no public header")
            continue
        if not quoted:
            continue
        if "/" not in target:
            if not any(os.path.exists(os.path.join(d, target)) for d in (folder, common) if d):
                fault(f'{path}:{number}: "{target}" is a header of neither its folder nor {PROGRAM_COMMON}/')
            continue
        if target.split("/")[0] in SHARED_FOLDERS or target in SHARED_CODECS:
            continue
        if (common and target.startswith(PROGRAM_COMMON + "/")
                and os.path.exists(os.path.join(os.path.dirname(common), target))):
            continue  # "common/x.h": a header of the tree's shared folder, by its folder name
        if target.startswith(PROGRAM_COMMON + "/") and any(
                os.path.exists(os.path.join(root, target)) for root in CALLER_COMMON_ROOTS):
            continue  # a server that calls the library uses the callers' common/ (tools/common)
        fault(f'{path}:{number}: "{target}" is internal to the library; a program includes '
              "public headers, support/, contract/ and the shared codecs only")


# The program trees whose common/ holds what the library's callers share (JSON, the listing): a
# server under services/ that calls the library includes "common/json.h" from there too.
CALLER_COMMON_ROOTS = []


def check_programs(root, public):
    if not os.path.isdir(root):
        fault(f"{root}: no such directory")
        return
    common = os.path.join(root, PROGRAM_COMMON)
    for entry in sorted(os.listdir(root)):
        folder = os.path.join(root, entry)
        if not os.path.isdir(folder):
            continue
        for base, _, files in sorted(os.walk(folder)):
            for f in sorted(files):
                if f.endswith((".cpp", ".h", ".c")):
                    check_program_file(os.path.join(base, f), base,
                                       common if os.path.isdir(common) else None, public)


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    src, include, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    CALLER_COMMON_ROOTS.extend(p for p in programs if os.path.basename(os.path.normpath(p)) == "tools")
    public = {f.removesuffix(".h") for f in os.listdir(include) if f.endswith(".h")}
    order, modules = read_modules(src)

    deps = {name: set(parts["DEPS"]) for name, parts in modules.items()}
    for name, wanted in sorted(deps.items()):
        for dep in sorted(wanted - set(modules)):
            fault(f"src/{name}/CMakeLists.txt: DEPS names '{dep}', no module folder")
        for dep in sorted(wanted & set(order)):
            if name in order and order.index(dep) > order.index(name):
                fault(f"VANTREL_MODULE_DIRS: '{name}' comes before its DEPS '{dep}'")

    folder_graph = {name: set() for name in modules}
    for folder in sorted(set(modules) | SHARED_FOLDERS):
        base = os.path.join(src, folder)
        if not os.path.isdir(base):
            continue
        for f in sorted(os.listdir(base)):
            if not f.endswith((".cpp", ".h")):
                continue
            path = os.path.join(base, f)
            for number, owner, target in include_targets(path, public, modules):
                if owner == folder:
                    continue
                if folder in SHARED_FOLDERS:
                    if owner not in SHARED_FOLDERS:
                        fault(f"{path}:{number}: shared header includes the module '{owner}'")
                    continue
                if owner in SHARED_FOLDERS:
                    continue
                folder_graph[folder].add(owner)
                if owner not in deps[folder]:
                    fault(f"{path}:{number}: includes {target} of '{owner}', not in DEPS of '{folder}'")

    for graph, what in ((deps, "module DEPS"), (folder_graph, "folder includes")):
        cycle = find_cycle(graph)
        if cycle:
            fault(f"cycle in the {what}: {' -> '.join(cycle)}")

    for root in programs:
        check_programs(root, public)

    for text in faults:
        print(text)
    if not faults:
        print(f"{len(modules)} modules, folder includes within DEPS, no cycles: {' '.join(order)}")
        if programs:
            print(f"programs of {' '.join(programs)} include no internal header of the library")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
