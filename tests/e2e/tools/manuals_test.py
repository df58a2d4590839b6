#!/usr/bin/env python3
"""The installed manuals say what the installed programs do, and link only to what is shipped.

    manuals_test.py BUILD_DIR SOURCE_DIR

The build is installed into a scratch prefix. Then:
  - vantrelclient: every command of "--help" is an entry of the page's COMMANDS, with the
    operands of "help COMMAND"'s usage line and the options that help lists; every option is an
    entry of OPTIONS; every exit status is a row of EXIT STATUS; and nothing more (an entry
    the client no longer has is as stale as one missing).
  - vantreld, valstashd, vantrel-httpd, vantrel-twin, vantrel-sandbox: every option of "--help", long and short, is an
    entry of the page's OPTIONS and nothing more; the daemons' Markdown manuals name every
    long option too.
  - Every manual page a page refers to (NAME(N)) is installed, and every Markdown manual a page
    or a manual names exists in the documentation directory.
  - The Debian packages: every documentation file and page the install makes is shipped by a
    package or listed as not installed; the pages a shipped page refers to are shipped by some
    package, and the Markdown manuals a shipped manual names by the same package or by one it
    depends on or recommends.
The help texts are read from the programs at each run, so an option added to a program fails
here until its page has it.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def run(argv):
    p = subprocess.run(argv, capture_output=True, text=True)
    if p.returncode != 0:
        fail(f"{' '.join(argv)}: status {p.returncode}: {p.stderr.strip()}")
    return p.stdout


def render(page):
    """The page as plain text, one line per paragraph (no filling, so no hyphenation)."""
    p = subprocess.run(["groff", "-t", "-man", "-Tascii", "-P-cbou", "-rLL=20000n", "-ww", page],
                       capture_output=True, text=True)
    if p.returncode != 0 or p.stderr.strip():
        fail(f"groff on {page}: status {p.returncode}: {p.stderr.strip()}")
    return p.stdout


def sections(text):
    """Section heading -> its lines."""
    out, current = {}, None
    for line in text.split("\n"):
        if re.match(r"^[A-Z][A-Z ]+$", line):
            current = line.strip()
            out[current] = []
        elif current:
            out[current].append(line)
    return out


def entries(lines):
    """The tagged paragraphs of a section: (tag line, body lines). A tag is at the section's
    indent (7); a short tag shares its line with the start of the body."""
    result = []
    for line in lines:
        if re.match(r"^ {7}\S", line):
            result.append([line.strip(), []])
        elif result and line.strip():
            result[-1][1].append(line.strip())
    return result


def words(text):
    return set(re.findall(r"(?<![\w-])-{1,2}[A-Za-z][\w-]*|(?<![\w-])--(?![\w-])", text))


# --- vantrelclient ----------------------------------------------------------------------------


def help_blocks(text):
    """Header line ("Commands:", "Options ...:", "Exit status:") -> the lines under it."""
    out, current = {}, None
    for line in text.split("\n"):
        if re.match(r"^\S.*:$", line):
            current = line
            out[current] = []
        elif current is not None and line.strip():
            out[current].append(line)
        elif current is not None:
            current = None
    return out


def block(blocks, prefix):
    for header, lines in blocks.items():
        if header.startswith(prefix):
            return lines
    return []


def check_client(prefix, page):
    client = os.path.join(prefix, "bin", "vantrelclient")
    general = help_blocks(run([client, "--help"]))
    # Entries start two blanks in; deeper lines continue the entry above.
    commands = [m.group(1) for m in map(re.compile(r"^  (\S+)").match, block(general, "Commands")) if m]
    options = [m.group(1) for m in map(re.compile(r"^  (--\S*)").match, block(general, "Options")) if m]
    statuses = [m.group(1) for m in map(re.compile(r"^\s+(\d+)\s").match, block(general, "Exit status")) if m]
    if not commands or not options or not statuses:
        fail(f"vantrelclient --help: no commands, options or exit statuses found")
        return
    man = sections(render(page))
    tags = {e[0].split()[0]: e for e in entries(man.get("COMMANDS", []))}
    for cmd in commands:
        entry = tags.get(cmd)
        if not entry:
            fail(f"vantrelclient.1: no entry for the command {cmd}")
            continue
        text = run([client, "help", cmd])
        usage = re.search(r"^Usage: vantrelclient \[OPTIONS\] (.*)$", text, re.M)
        if not usage:
            fail(f"vantrelclient help {cmd}: no usage line")
            continue
        # The operands and options of the usage line, brackets aside, against the entry's tag.
        want = set(re.sub(r"[\[\]]", " ", usage.group(1)).split())
        have = set(re.sub(r"[\[\]]", " ", entry[0]).split())
        if not want <= have:
            fail(f"vantrelclient.1: the entry '{entry[0]}' lacks {sorted(want - have)} "
                 f"of '{usage.group(1)}'")
        # The command's own options are listed above the global ones.
        own = text.split("\nOptions (")[0]
        for opt in re.findall(r"^  (--[a-z][\w-]*)", own, re.M):
            if opt not in words(entry[0] + " " + " ".join(entry[1])):
                fail(f"vantrelclient.1: the entry of {cmd} does not describe its option {opt}")
    for tag in tags:
        if tag not in commands:
            fail(f"vantrelclient.1 describes a command {tag} that --help does not list")
    option_tags = set()
    for tag, _ in entries(man.get("OPTIONS", [])):
        option_tags |= {w for w in words(tag) if w.startswith("--")}
    option_text = " ".join(man.get("OPTIONS", []))
    for opt in options:
        if opt == "--":
            if "--" not in words(option_text):
                fail("vantrelclient.1: OPTIONS does not say what -- does")
        elif opt not in option_tags:
            fail(f"vantrelclient.1: no entry for the option {opt}")
    for opt in option_tags - set(options):
        fail(f"vantrelclient.1 describes an option {opt} that --help does not list")
    rows = set()
    for line in man.get("EXIT STATUS", []):
        m = re.match(r"^ {7}(\d+)\s", line)
        if m:
            rows.add(m.group(1))
    for s in statuses:
        if s not in rows:
            fail(f"vantrelclient.1: exit status {s} is not in EXIT STATUS")
    for s in rows - set(statuses):
        fail(f"vantrelclient.1 lists exit status {s}, which --help does not")


# --- daemons and the device in a box ------------------------------------------------------------


def help_options(text):
    """Each option line of a GNU-style help: (short or None, long)."""
    found = []
    for line in text.split("\n"):
        m = re.match(r"^\s+(?:(-[A-Za-z]), )?(--[a-z][\w-]*)", line)
        if m:
            found.append((m.group(1), m.group(2)))
    return found


def check_program(prefix, program, page, markdown):
    path = os.path.join(prefix, "sbin" if program != "vantrel-sandbox" else "bin", program)
    options = help_options(run([path, "--help"]))
    if len(options) < 3:
        fail(f"{program} --help: only {len(options)} options found")
        return
    man = sections(render(page))
    tags = [words(tag.split("  ")[0]) for tag, _ in entries(man.get("OPTIONS", []))]
    for short, long in options:
        tag = next((t for t in tags if long in t), None)
        if tag is None:
            fail(f"{os.path.basename(page)}: no entry for the option {long}")
        elif short and short not in tag:
            fail(f"{os.path.basename(page)}: the entry of {long} does not name {short}")
    known = {o for pair in options for o in pair if o}
    for tag in tags:
        for w in tag - known:
            fail(f"{os.path.basename(page)} describes an option {w} that {program} --help does not list")
    if markdown:
        text = open(markdown, encoding="utf-8").read()
        for _, long in options:
            if long not in words(text):
                fail(f"{os.path.basename(markdown)} does not name the option {long}")


# --- references ---------------------------------------------------------------------------------

PAGE_REF = re.compile(r"\b([a-z][\w-]*)\((\d)\)")
DOC_REF = re.compile(r"([\w./-]*?)([\w-]+\.md)\b")


def doc_refs(text):
    """The Markdown manuals a text names: link targets and mentions, by file name."""
    return {m.group(2) for m in DOC_REF.finditer(text) if "://" not in m.group(1)}


def check_references(prefix):
    man_root = os.path.join(prefix, "share", "man")
    doc_root = os.path.join(prefix, "share", "doc", "libvantrel")
    pages = {os.path.basename(p): p for p in glob.glob(os.path.join(man_root, "man*", "*"))}
    docs = {os.path.basename(p) for p in glob.glob(os.path.join(doc_root, "**", "*.md"), recursive=True)}
    refs = {}
    for name, path in pages.items():
        text = render(path)
        see_also = "\n".join(sections(text).get("SEE ALSO", []))
        refs[name] = ({f"{n}.{s}" for n, s in PAGE_REF.findall(see_also)}, doc_refs(text))
        if not refs[name][0]:
            fail(f"{name} has no SEE ALSO references")
    for path in glob.glob(os.path.join(doc_root, "**", "*.md"), recursive=True):
        refs[os.path.relpath(path, doc_root)] = (set(), doc_refs(open(path, encoding="utf-8").read()))
    for name, (page_refs, md_refs) in refs.items():
        for ref in page_refs - set(pages):
            fail(f"{name} refers to the page {ref}, which is not installed")
        for ref in md_refs - docs:
            fail(f"{name} names {ref}, which is not installed in share/doc/libvantrel")
    return refs


def debian_packages(source):
    """Package -> (the packages it depends on or recommends, its .install and .manpages lines)."""
    control = open(os.path.join(source, "debian", "control"), encoding="utf-8").read()
    packages = {}
    for para in control.split("\n\n"):
        m = re.search(r"^Package: (\S+)", para, re.M)
        if not m:
            continue
        fields = ",".join(re.findall(r"^(?:Depends|Recommends):(.*(?:\n .*)*)", para, re.M))
        related = set(re.findall(r"(?:^|[,|])\s*([a-z0-9][a-z0-9.+-]+)", fields))
        # ${shlibs:Depends} brings in libvantrel1 for every package with a program linked to it.
        if "${shlibs:Depends}" in fields:
            related.add("libvantrel1")
        lines = []
        for suffix in ("install", "manpages"):
            f = os.path.join(source, "debian", f"{m.group(1)}.{suffix}")
            if os.path.exists(f):
                lines += [l.split()[0] for l in open(f, encoding="utf-8") if l.strip() and not l.startswith("#")]
        packages[m.group(1)] = (related, lines)
    return packages


def expand(root, line):
    line = re.sub(r"^debian/tmp/", "", line).replace("${DEB_HOST_MULTIARCH}", "*")
    found = set()
    for path in glob.glob(os.path.join(root, line)):
        if os.path.isdir(path):
            for d, _, files in os.walk(path):
                found |= {os.path.relpath(os.path.join(d, f), root) for f in files}
        else:
            found.add(os.path.relpath(path, root))
    return found


def check_debian(source, root, refs):
    packages = debian_packages(source)
    shipped = {name: set().union(*[expand(root, l) for l in lines]) if lines else set()
               for name, (_, lines) in packages.items()}
    not_installed = set()
    for line in open(os.path.join(source, "debian", "not-installed"), encoding="utf-8"):
        if line.strip() and not line.startswith("#"):
            not_installed |= expand(root, line.strip())
    docs_and_pages = set()
    for sub in ("usr/share/doc", "usr/share/man"):
        for d, _, files in os.walk(os.path.join(root, sub)):
            docs_and_pages |= {os.path.relpath(os.path.join(d, f), root) for f in files}
    everything = set().union(*shipped.values())
    for f in sorted(docs_and_pages - everything - not_installed):
        fail(f"debian: {f} is installed but no package ships it (nor debian/not-installed)")

    def package_of(path):
        return next((p for p, files in shipped.items() if path in files), None)

    def by_basename(files, name, kind):
        for f in files:
            if kind == "page" and re.search(r"/man/man\d/" + re.escape(name) + r"$", f):
                return True
            if kind == "doc" and f.startswith("usr/share/doc/") and os.path.basename(f) == name:
                return True
        return False

    for name, (page_refs, md_refs) in refs.items():
        here = next((f for f in docs_and_pages if f.endswith("/" + name)), None)
        owner = package_of(here) if here else None
        if not owner:
            continue
        reach = shipped[owner].union(*[shipped.get(p, set()) for p in packages[owner][0]])
        # A page may point at the page of a package the system may not have; but some package
        # must ship it.
        for ref in page_refs:
            if not by_basename(everything, ref, "page"):
                fail(f"debian: {owner}'s {name} refers to the page {ref}, which no package ships")
        for ref in md_refs:
            if not by_basename(reach, ref, "doc"):
                fail(f"debian: {owner}'s {name} names {ref}, which neither {owner} nor a "
                     f"package it depends on or recommends ships")


def main(argv):
    build, source = argv[1], argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        prefix = os.path.join(root, "usr")
        p = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                           capture_output=True, text=True)
        if p.returncode != 0:
            print(p.stdout + p.stderr, file=sys.stderr)
            fail("cmake --install failed")
            return 1
        man = os.path.join(prefix, "share", "man")
        doc = os.path.join(prefix, "share", "doc", "libvantrel")
        check_client(prefix, os.path.join(man, "man1", "vantrelclient.1"))
        check_program(prefix, "vantreld", os.path.join(man, "man8", "vantreld.8"),
                      os.path.join(doc, "vantreld.md"))
        check_program(prefix, "valstashd", os.path.join(man, "man8", "valstashd.8"),
                      os.path.join(doc, "valstashd.md"))
        check_program(prefix, "vantrel-httpd", os.path.join(man, "man8", "vantrel-httpd.8"),
                      os.path.join(doc, "httpd.md"))
        check_program(prefix, "vantrel-twin", os.path.join(man, "man8", "vantrel-twin.8"),
                      os.path.join(doc, "fleet.md"))
        check_program(prefix, "vantrel-sandbox", os.path.join(man, "man1", "vantrel-sandbox.1"), None)
        refs = check_references(prefix)
        check_debian(source, root, refs)
    if failures:
        print(f"{len(failures)} problems", file=sys.stderr)
        return 1
    print("the installed manuals match the programs and link only to what is shipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
