#!/usr/bin/env python3
"""Writes a manual page in roff (man macros) from its Markdown source.

    md2man.py SOURCE.md OUTPUT [VERSION]

The Markdown manuals under docs/ are the one source of the pages they describe: this turns the
subset they use into the page that `man` shows, at build time, so that the two cannot drift.

The subset:
  % TITLE(SECTION) SOURCE | MANUAL      first line: the page's title line
  # HEADING / ## HEADING                 .SH / .SS
  paragraphs, "- " bullet lists
  TERM                                   a definition (.TP); lines indented by four spaces
  :   TEXT                               after the ":" line belong to it: paragraphs, lists,
                                         code blocks (a further four spaces)
  indented code blocks (four spaces)     .nf ... .fi
  | A | B |  tables (header, |---| rule) tbl(1)
  **bold**, *italic*, `code` (bold), \\X (X literally), [text](link) (text, then the link),
  <!-- comments --> (left out).

Anything else is refused with the line it is on rather than rendered wrongly.
"""
import re
import sys

TITLE = re.compile(r"^% ([A-Z0-9_.-]+)\(([0-9][a-z]*)\) (.*?) \| (.*)$")
BULLET = re.compile(r"^- (.*)$")
RULE = re.compile(r"^\|(\s*:?-+:?\s*\|)+\s*$")


class SourceError(Exception):
    pass


# Private-use characters stand for escaped Markdown characters while the emphasis is parsed.
ESCAPABLE = "\\`*_{}[]()#+-.!|<>~"
PLACEHOLDER = {ch: chr(0xE000 + i) for i, ch in enumerate(ESCAPABLE)}
RESTORE = {v: k for k, v in PLACEHOLDER.items()}


def roff_text(text):
    """Plain text for a roff text line: backslashes, minus signs and dots made literal."""
    out = text.replace("\\", "\\e").replace("-", "\\-")
    return out


def inline(text):
    """One line of Markdown text as roff, with its emphasis."""
    text = re.sub(r"\\(.)", lambda m: PLACEHOLDER.get(m.group(1), "\\" + m.group(1)), text)
    # Code spans first: nothing inside them is emphasis.
    spans = []

    def keep(rendered):
        spans.append(rendered)
        return chr(0xF000 + len(spans) - 1)

    def restore(s):
        return "".join(RESTORE.get(ch, ch) for ch in s)

    text = re.sub(r"`([^`]+)`", lambda m: keep("\\fB" + roff_text(restore(m.group(1))) + "\\fR"), text)
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", lambda m: m.group(1) + " (" + m.group(2) + ")", text)
    out = []
    pos = 0
    pattern = re.compile(r"\*\*(.+?)\*\*|\*(.+?)\*")
    def plain(segment):
        if "*" in segment:
            raise SourceError("unpaired '*' (escape a literal one as \\*)")
        return roff_text(restore(segment))

    for m in pattern.finditer(text):
        out.append(plain(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + roff_text(restore(m.group(1))) + "\\fR")
        else:
            out.append("\\fI" + roff_text(restore(m.group(2))) + "\\fR")
        pos = m.end()
    out.append(plain(text[pos:]))
    line = "".join(out)
    for i, rendered in enumerate(spans):
        line = line.replace(chr(0xF000 + i), rendered)
    return line


def text_lines(lines):
    """Lines of a paragraph as roff text lines; a line that would read as a request is guarded."""
    out = []
    for line in lines:
        r = inline(line.strip())
        if r.startswith((".", "'")):
            r = "\\&" + r
        out.append(r)
    return out


def macro_arg(text):
    return '"' + roff_text(text).replace('"', '\\(dq') + '"'


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


class Page:
    def __init__(self):
        self.out = []
        self.tables = False

    def emit(self, *lines):
        self.out.extend(lines)

    def blocks(self, lines, base, nested):
        """Renders lines (already relative to the current level). base is the line number of the
        first one in the source, for messages."""
        i = 0
        first = True  # inside a definition the first paragraph follows .TP's tag directly
        while i < len(lines):
            line = lines[i]
            where = base + i
            if not line.strip():
                i += 1
                continue
            try:
                if line.startswith("#"):
                    if nested:
                        raise SourceError("heading inside a definition")
                    level = len(line) - len(line.lstrip("#"))
                    title = line[level:].strip()
                    self.emit((".SH " if level == 1 else ".SS ") + roff_text(title))
                    i += 1
                    first = False
                    continue
                if indent_of(line) >= 4:
                    j = i
                    code = []
                    while j < len(lines) and (not lines[j].strip() or indent_of(lines[j]) >= 4):
                        code.append(lines[j][4:])
                        j += 1
                    while code and not code[-1].strip():
                        code.pop()
                    # Inside a definition the block starts at the definition's own indent.
                    self.emit(*([".IP", ".RS", ".RS 4"] if nested else [".PP", ".RS 4"]), ".nf")
                    for c in code:
                        r = roff_text(c)
                        self.emit("\\&" + r if r.startswith((".", "'")) else r)
                    self.emit(".fi", *([".RE", ".RE"] if nested else [".RE"]))
                    i = j
                    first = False
                    continue
                if line.startswith("|"):
                    j = i
                    while j < len(lines) and lines[j].startswith("|"):
                        j += 1
                    self.table(lines[i:j])
                    i = j
                    first = False
                    continue
                if BULLET.match(line):
                    if nested:
                        self.emit(".RS")
                    while i < len(lines) and BULLET.match(lines[i]):
                        item = [BULLET.match(lines[i]).group(1)]
                        i += 1
                        while i < len(lines) and lines[i].strip() and indent_of(lines[i]) >= 2 \
                                and not BULLET.match(lines[i]):
                            item.append(lines[i])
                            i += 1
                        self.emit(".IP \\(bu 2", *text_lines(item))
                        while i < len(lines) and not lines[i].strip():
                            if i + 1 < len(lines) and BULLET.match(lines[i + 1]):
                                i += 1
                            else:
                                break
                    if nested:
                        self.emit(".RE")
                    first = False
                    continue
                # A paragraph, or the tag of a definition when a ":" line follows it.
                j = i
                para = []
                while j < len(lines) and lines[j].strip() and not lines[j].startswith(":") \
                        and indent_of(lines[j]) < 4 and not lines[j].startswith(("#", "|")):
                    para.append(lines[j])
                    j += 1
                if j < len(lines) and lines[j].startswith(":"):
                    if len(para) != 1:
                        raise SourceError("a definition's term is one line")
                    if not lines[j].startswith(":   "):
                        raise SourceError("a definition starts with ':' and three blanks")
                    body = [lines[j][4:]]
                    k = j + 1
                    while k < len(lines) and (not lines[k].strip() or indent_of(lines[k]) >= 4):
                        body.append(lines[k][4:] if lines[k].strip() else "")
                        k += 1
                    while body and not body[-1].strip():
                        body.pop()
                    if nested:
                        raise SourceError("definition inside a definition")
                    self.emit(".TP", *text_lines(para))
                    self.blocks(body, base + j, nested=True)
                    i = k
                    first = False
                    continue
                if not para:
                    raise SourceError("cannot read this line")
                if not (nested and first):
                    self.emit(".IP" if nested else ".PP")
                self.emit(*text_lines(para))
                i = j
                first = False
            except SourceError as e:
                raise SourceError(f"line {where}: {e}") from None

    def table(self, rows):
        if len(rows) < 2 or not RULE.match(rows[1]):
            raise SourceError("a table has a header row and a |---| rule")
        cells = [[c.strip() for c in r.strip().strip("|").split("|")] for r in rows if not RULE.match(r)]
        width = len(cells[0])
        if any(len(r) != width for r in cells):
            raise SourceError("table rows differ in their number of cells")
        self.tables = True
        # The widest column (the meaning) takes what the line leaves; the others keep their width.
        longest = max(range(width), key=lambda c: max(len(r[c]) for r in cells))
        spec = " ".join("lx" if c == longest else "l" for c in range(width))
        self.emit(".PP", ".TS", "tab(@);", " ".join("lb" for _ in range(width)), spec + ".")
        for r in cells:
            self.emit("@".join("T{\n" + inline(c) + "\nT}" if c else "" for c in r))
        self.emit(".TE")


def convert(source, version):
    lines = source.split("\n")
    # Comments go first, whole lines or spans of lines.
    text = re.sub(r"<!--.*?-->\n?", "", source, flags=re.S)
    lines = text.split("\n")
    m = TITLE.match(lines[0]) if lines else None
    if not m:
        raise SourceError("line 1: no title line '% NAME(SECTION) SOURCE | MANUAL'")
    name, section, src, manual = m.groups()
    page = Page()
    page.blocks(lines[1:], 2, nested=False)
    footer = src + (" " + version if version else "")
    head = []
    if page.tables:
        head.append("'\\\" t")
    head.append(f'.\\" Generated from {name.lower()}.{section}.md by cmake/md2man.py; edit that file.')
    head.append(f".TH {name} {section} \"\" {macro_arg(footer)} {macro_arg(manual)}")
    return "\n".join(head + page.out) + "\n"


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        source = f.read()
    try:
        page = convert(source, argv[3] if len(argv) == 4 else "")
    except SourceError as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
