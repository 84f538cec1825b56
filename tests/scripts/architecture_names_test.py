#!/usr/bin/env python3
"""The architecture page names only what exists.

    architecture_names_test.py SOURCE_DIR

docs/architecture.md is the newcomer's map: a file or a function it names
that was renamed or removed sends the reader looking for nothing. Every
name in backticks on the page is checked against the tree:

- a file name (`cli/setup.cpp`, `setup.cpp`, `tests/e2e/netlab.py`) must be
  the end of a file's path in the tree; an absolute path
  (`/usr/share/doc/device-setup/scripting.md`) is where a package installs
  a file, not a name in the tree, and is left alone;
- a name of code (`run_request`, `SetupTarget`, `LOCATE_SETTLE_US`, a call
  written `drop_raw_capability()`) must occur as a whole word in the
  sources.

Everything else in backticks (options, commands, values, texts) is left to
the reader.
"""

import os
import re
import sys
import unittest

ROOT = None
PAGE = "docs/architecture.md"

FILE = re.compile(r"^[\w./-]+\.(cpp|h|c|py|sh|md|cmake|supp|lua|yml|txt)$")
# A name of code: an identifier with an underscore or a capital inside
# (run_request, SetupTarget, LOCATE_SETTLE_US), optionally called.
CODE = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)(\(\))?$")
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".py", ".cmake", ".txt", ".sh", ".lua")


def tracked_files():
    """The tree's files, relative to ROOT, without build folders (build*),
    hidden ones (.git) and Python's caches; git may not be installed."""
    files = []
    for folder, subfolders, names in os.walk(ROOT):
        subfolders[:] = [d for d in subfolders
                         if not d.startswith((".", "build")) and d != "__pycache__"]
        rel = os.path.relpath(folder, ROOT)
        files += [n if rel == "." else os.path.join(rel, n) for n in names]
    return files


def is_code_name(token):
    m = CODE.match(token)
    if not m:
        return None
    name = m.group(1)
    looks_like_code = ("_" in name.strip("_") or
                       any(c.isupper() for c in name[1:]) or m.group(2))
    return name if looks_like_code else None


def page_names(text):
    """(kind, name, line number) for each checked name on the page."""
    names = []
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            in_block = not in_block
            continue
        if in_block:
            continue
        for token in re.findall(r"`([^`]+)`", line):
            token = token.strip()
            if token.startswith("/"):
                continue
            if FILE.match(token):
                names.append(("file", token, number))
            else:
                name = is_code_name(token)
                if name:
                    names.append(("code", name, number))
    return names


class Page(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ROOT, PAGE), encoding="utf-8") as f:
            self.text = f.read()
        self.files = tracked_files()

    def test_every_named_file_exists(self):
        missing = []
        for kind, name, number in page_names(self.text):
            if kind != "file":
                continue
            if not any(f == name or f.endswith("/" + name) for f in self.files):
                missing.append("%s:%d: %s" % (PAGE, number, name))
        self.assertEqual(missing, [], "named on the page, not in the tree")

    def test_every_named_function_and_type_exists(self):
        words = set()
        for f in self.files:
            if not f.endswith(SOURCE_SUFFIXES) or f.startswith("docs/"):
                continue
            try:
                with open(os.path.join(ROOT, f), encoding="utf-8",
                          errors="replace") as source:
                    words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", source.read()))
            except OSError:
                continue
        missing = ["%s:%d: %s" % (PAGE, number, name)
                   for kind, name, number in page_names(self.text)
                   if kind == "code" and name not in words]
        self.assertEqual(missing, [], "named on the page, not in the code")


class Checker(unittest.TestCase):
    """The page reader itself, on a small page: what it takes for a file or
    a name of code, and what it leaves alone."""

    def test_names_taken_from_a_page(self):
        page = "\n".join([
            "The wait (`qd_setup_proto_rsp_recv_until`) in `core/request.cpp`",
            "calls `way_to()` for a `SetupTarget`; `--scan` and `255.255.255.255`",
            "are not code, nor `core` nor `main`; `tests/e2e/netlab.py` is a file,",
            "`/usr/share/doc/device-setup/scripting.md` an installed one.",
            "```",
            "`ignored_in_a_block` core/x.cpp",
            "```",
        ])
        self.assertEqual(page_names(page), [
            ("code", "qd_setup_proto_rsp_recv_until", 1),
            ("file", "core/request.cpp", 1),
            ("code", "way_to", 2),
            ("code", "SetupTarget", 2),
            ("file", "tests/e2e/netlab.py", 3),
        ])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
