#!/usr/bin/env python3
"""How far the suite reaches: faults put into the product code one at a time.

Each fault below is a small textual change to one source file (the text it replaces must occur
exactly once). The runner copies the tracked tree into WORK/src, builds it once as ./run test does
(ASan+UBSan), checks that the suite passes there, and then for each fault: applies it, rebuilds,
runs every ctest test, restores the file. A fault is caught when at least one test fails.

usage: mutate.py SOURCE_ROOT WORK_DIR [--jobs N] [--only NAME]... [--check]
Exit status 0 when every fault was caught, 1 otherwise (a fault that no longer applies counts as
not caught: the list must follow the code).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

# name, file, text, replacement, what it breaks; or name, file, [(text, replacement)...], what
FAULTS = [
    ("state-save-without-fsync", "services/vantreld/state_file.cpp",
     "    if (fsync(fd) != 0) {\n        *error = \"cannot sync \" + tmp",
     "    if (false) {\n        *error = \"cannot sync \" + tmp",
     "vantreld renames its temporary state file over the old one without syncing it first"),
    ("delete-checks-create-bit", "services/vantreld/server.cpp",
     "identity(c, req.who.uid, req.who.gid), kModeDelete,",
     "identity(c, req.who.uid, req.who.gid), kModeCreate,",
     "vantreld checks the create right (0x8) instead of the delete right (0x4) on delete"),
    ("no-pending-output-pause", "services/vantreld/server.cpp",
     [("    else if (pending_output(c.out, c.out_off) < config_.client_output_pause &&\n"
       "             !has_whole_frame(c.in))",
       "    else if (!has_whole_frame(c.in))"),
      ("           pending_output(c.out, c.out_off) < config_.client_output_pause && frames < kTurnFrames &&",
       "           frames < kTurnFrames &&"),
      ("    if (pending_output(c.out, c.out_off) < config_.client_output_pause && has_whole_frame(c.in)) {",
       "    if (has_whole_frame(c.in)) {")],
     "vantreld goes on reading and answering a client whose answers pile up (no 1 MiB pause)"),
    ("any-peer-may-write", "services/valstashd/admission.cpp",
     "    if (c.uid == 0)\n        return true;\n    if (config_.write_gid) {",
     "    if (true)\n        return true;\n    if (config_.write_gid) {",
     "valstashd lets every peer write, whatever --write-group says"),
    ("value-kept-across-invalidation", "services/valstashd/handlers.cpp",
     "if (cacheable && epoch == epoch_ && owner)",
     "if (cacheable && owner)",
     "valstashd keeps a value whose Get was under way when an invalidation arrived"),
    ("access-denied-as-106", "services/valstashd/convert.cpp",
     "{\"org.freedesktop.DBus.Error.AccessDenied\", kErrAccessDenied},",
     "{\"org.freedesktop.DBus.Error.AccessDenied\", vt::cache::ErrorCode(106)},",
     "valstashd answers a service's access-denied error with 106 instead of 104"),
    ("leak-per-get", "services/vantreld/server.cpp",
     "bool Server::on_get(Conn& c, Body body)\n{\n",
     "bool Server::on_get(Conn& c, Body body)\n{\n    static_cast<void>(new char[64]);\n",
     "vantreld leaks 64 bytes on every get"),
    ("frame-uid-trusted", "services/vantreld/server.cpp",
     "Server::Ident Server::identity(const Conn& c, unsigned uid, unsigned gid) const\n{\n",
     "Server::Ident Server::identity(const Conn& c, unsigned uid, unsigned gid) const\n{\n"
     "    if (c.fd >= -1)\n        return {uid, gid};\n",
     "vantreld takes the uid a frame claims from any peer"),
    ("any-user-takes-every-connection", "services/vantreld/server.cpp",
     "    if (c.uid == 0)\n        return true;\n    // The limit is read each time",
     "    if (true)\n        return true;\n    // The limit is read each time",
     "vantreld lets any user take connections up to the descriptor limit (no share, no reserve)"),

    # The library. Anchors are kept short and distinctive so that they are easy to find again
    # when the code around them moves.
    # Routing: the front, the mapping layer, the registry's name resolution.
    ("front-buf-get-lowercases-name", "src/front/front.cpp",
     "const int ok = mappinglayer_get_custom_param(name, &raw, options, e);",
     "CharPtr lower(g_ascii_strdown(name, -1));\n"
     "    const int ok = mappinglayer_get_custom_param(lower.get(), &raw, options, e);",
     "cli_getCustomParamToBuf lower-cases the name before routing it (ROOT.X then answers)"),
    ("unloaded-get-looks-up-first", "src/mappinglayer/values.cpp",
     "order == Route::legacy_first_while_unloaded && !legacymapping_is_initialized()",
     "false",
     "a string get looks the name up (loading the mappings) before asking the daemon"),
    ("root-prefix-ignores-case", "src/contract/names.h",
     "name.substr(0, kRootName.size()) == kRootName &&",
     "(name[0] | 0x20) == 'r' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 'o' &&\n"
     "            (name[3] | 0x20) == 't' &&",
     "the registry takes Root.X for root.X instead of root.Root.X"),
    ("instance-read-one-past", "src/mappinglayer/values.cpp",
     "mapping_get_parent_node(mapping)))->len;",
     "mapping_get_parent_node(mapping)))->len + 1;",
     "the instance number of a dynamic parameter is read one character too late"),
    # Rights.
    ("create-delete-bits-swapped", "src/auth/auth.cpp",
     "{0x1, 0x2, 0x8, 0x4}",
     "{0x1, 0x2, 0x4, 0x8}",
     "access control checks 0x4 for create and 0x8 for delete"),
    ("mapped-set-checks-read-right", "src/mappinglayer/values.cpp",
     "may_access(m, VANTREL_ACCESS_WRITE,",
     "may_access(m, VANTREL_ACCESS_READ,",
     "a mapped set is allowed to whoever may read the parameter"),
    ("mapped-delete-checks-create-right", "src/mappinglayer/groups.cpp",
     "may_access_group(node, VANTREL_ACCESS_DELETE,",
     "may_access_group(node, VANTREL_ACCESS_CREATE,",
     "deleting a mapped instance is checked against the create right"),
    # Write-only masking.
    ("writeonly-any-suffix", "src/contract/writeonly.h",
     "return next == '\\0' || next == ':';",
     "return true;",
     "a type option that merely starts with writeonly (writeonlyx) masks the value"),
    # Codecs: the legacy socket, the data tree bytes, the cache socket.
    ("identity-uid-gid-swapped", "src/legacy/protocol.h",
     "        w.u16(uid);\n        w.u16(gid);\n        w.u8(quiet);\n        w.u8(flags);",
     "        w.u16(gid);\n        w.u16(uid);\n        w.u8(quiet);\n        w.u8(flags);",
     "the identity block of legacy requests carries gid before uid (both ends agree)"),
    ("scalar-element-length-short", "src/datarep/encoding.cpp",
     "put_le16(p, 6 + parts.nameLength",
     "put_le16(p, 4 + parts.nameLength",
     "an encoded scalar's element length leaves out its text length field"),
    ("get-property-never-cacheable", "src/cache/valstash_requests.cpp",
     "                property_get_cacheable(property),\n                {\"property\", name}};",
     "                0,\n                {\"property\", name}};",
     "a property get tells valstashd the value may not be cached"),
    # The registry: precedence of the two directories, the release timer.
    ("writable-dir-read-first", "src/registry/registry.cpp",
     "        if (covered == vt::mapping::Covered::nothing)\n"
     "            load_mapping_dir(kSystemDir, root);\n"
     "        if (read_writable) {\n"
     "            if (covered != vt::mapping::Covered::both)\n",
     "        if (read_writable && covered != vt::mapping::Covered::both)\n"
     "            load_mapping_dir(kWritableDir, root);\n"
     "        if (covered == vt::mapping::Covered::nothing)\n"
     "            load_mapping_dir(kSystemDir, root);\n"
     "        if (read_writable) {\n"
     "            if (false)\n",
     "the writable directory is read before the system one (its parameters win, its group "
     "methods lose)"),
    ("release-timer-repeats", "src/registry/registry.cpp",
     "    legacymapping_cleanup();\n    return G_SOURCE_REMOVE;",
     "    legacymapping_cleanup();\n    return G_SOURCE_CONTINUE;",
     "the release timer stays and fires again every 30 seconds"),
    ("release-timer-not-pushed-back", "src/registry/registry.cpp",
     "        if (unload_timer)\n            g_source_remove(unload_timer);\n",
     "        if (unload_timer)\n            return mapping_data.load();\n",
     "a use leaves the pending release timer as it is: the tree goes 30 s after its first use"),
]


def sh(cmd, cwd, log, timeout=None):
    with open(log, "a") as out:
        out.write("\n$ " + " ".join(cmd) + "\n")
        out.flush()
        return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                              timeout=timeout).returncode


def copy_tree(root, dest):
    if os.path.exists(dest):
        shutil.rmtree(dest)
    files = subprocess.run(["git", "ls-files", "-z"], cwd=root, check=True,
                           stdout=subprocess.PIPE).stdout.split(b"\0")
    for f in files:
        if not f:
            continue
        rel = f.decode()
        src = os.path.join(root, rel)
        dst = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        elif os.path.isfile(src):
            shutil.copy2(src, dst)


def failed_tests(build):
    path = os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip().split(":", 1)[-1] for line in f if line.strip()]


def run_suite(build, jobs, log):
    failed_log = os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")
    if os.path.exists(failed_log):
        os.remove(failed_log)
    rc = sh(["ctest", "--test-dir", build, "-j", str(jobs), "--timeout", "300"], build, log)
    return rc, failed_tests(build)


def edits_of(fault):
    return fault[2] if len(fault) == 4 else [(fault[2], fault[3])]


def check_anchors(root):
    bad = 0
    for fault in FAULTS:
        with open(os.path.join(root, fault[1])) as f:
            text = f.read()
        counts = [text.count(old) for old, _ in edits_of(fault)]
        if counts != [1] * len(counts):
            print(f"{fault[0]}: texts found {counts} times in {fault[1]}")
            bad += 1
    print(f"{len(FAULTS) - bad} of {len(FAULTS)} faults apply")
    return 0 if bad == 0 else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("work")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--only", action="append", default=[])
    ap.add_argument("--check", action="store_true",
                    help="only tell whether every fault still applies to the tree, build nothing")
    args = ap.parse_args()
    if args.check:
        return check_anchors(os.path.abspath(args.root))

    work = os.path.abspath(args.work)
    src, build, log = os.path.join(work, "src"), os.path.join(work, "build"), os.path.join(
        work, "mutate.log")
    # A fresh build every time: the copied sources keep their times, so an old build directory
    # could take them for up to date.
    if os.path.exists(build):
        shutil.rmtree(build)
    os.makedirs(work, exist_ok=True)
    open(log, "w").close()
    faults = [f for f in FAULTS if not args.only or f[0] in args.only]
    if not faults:
        print("no such fault; known: " + ", ".join(f[0] for f in FAULTS), file=sys.stderr)
        return 2

    print(f"copying the tree to {src}, building it once (log: {log})", flush=True)
    copy_tree(os.path.abspath(args.root), src)
    if sh(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
           "-DVANTREL_SANITIZE=ON"], work, log) != 0 or \
            sh(["cmake", "--build", build, "-j", str(args.jobs)], work, log) != 0:
        print("the unchanged tree does not build", file=sys.stderr)
        return 1
    rc, failed = run_suite(build, args.jobs, log)
    if rc != 0:
        print("the unchanged tree fails its tests: " + ", ".join(failed), file=sys.stderr)
        return 1

    rows, missed = [], 0
    for fault in faults:
        name, rel, what = fault[0], fault[1], fault[-1]
        edits = edits_of(fault)
        path = os.path.join(src, rel)
        with open(path) as f:
            original = f.read()
        started = time.monotonic()
        counts = [original.count(old) for old, _ in edits]
        if counts != [1] * len(edits):
            rows.append((name, "DOES NOT APPLY", f"texts found {counts} times in {rel}"))
            missed += 1
            continue
        changed = original
        for old, new in edits:
            changed = changed.replace(old, new)
        with open(path, "w") as f:
            f.write(changed)
        try:
            if sh(["cmake", "--build", build, "-j", str(args.jobs)], work, log) != 0:
                rows.append((name, "DOES NOT BUILD", rel))
                missed += 1
                continue
            rc, failed = run_suite(build, args.jobs, log)
            secs = time.monotonic() - started
            if rc != 0 and failed:
                rows.append((name, "caught", f"{len(failed)} tests ({secs:.0f} s): " +
                             ", ".join(failed)))
            else:
                rows.append((name, "NOT CAUGHT", what))
                missed += 1
        finally:
            with open(path, "w") as f:
                f.write(original)
            os.utime(path)
        print(f"{name}: {rows[-1][1]} {rows[-1][2]}", flush=True)

    # leave the build matching the unchanged tree
    sh(["cmake", "--build", build, "-j", str(args.jobs)], work, log)
    print()
    print(f"{'fault':34} {'result':15} detail")
    for name, result, detail in rows:
        print(f"{name:34} {result:15} {detail}")
    print(f"\n{len(rows) - missed} of {len(rows)} faults caught")
    return 0 if missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
