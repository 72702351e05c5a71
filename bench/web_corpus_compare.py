#!/usr/bin/env python3.8
"""The lines the web loader gives for a corpus of HTML pages, saved and
compared between two builds, to show that a change to the HTML parsing
leaves ordinary pages exactly as they were.

    web_corpus_compare.py load --module BUILD_DIR --out FILE.json NAME=DIR [NAME=DIR ...]
    web_corpus_compare.py compare BEFORE.json AFTER.json

load serves every DIR under /NAME/ from python's http.server in another
process on 127.0.0.1 (a loader without workers keeps the GIL while it
fetches), loads every *.html below them through Quillmark.WebLoader of
BUILD_DIR, and writes {"module": ..., "pages": {path: lines}}. A page is
keyed by its URL's path, since the port differs from run to run; a page
that gives no record (fetch failure, no body element) is null.

compare prints how many pages are identical and, for each page that is
not, its first differing lines; the exit status is 1 if any page differs.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

SHOWN_PAGES = 20  # differing pages shown in full
SHOWN_LINES = 3   # differing lines shown per page


def pages_below(folders):
    """Path of every page under the served root, sorted, e.g. /pydoc/library/os.html."""
    paths = []
    for name, folder in folders:
        for parent, _, files in os.walk(folder, followlinks=True):
            for file in files:
                if file.endswith(".html"):
                    relative = os.path.relpath(os.path.join(parent, file), folder)
                    paths.append("/" + name + "/" + relative.replace(os.sep, "/"))
    return sorted(paths)


def start_server(root):
    # -u: the port line must arrive before the server's output buffer fills.
    server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                               "--directory", root],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    match = re.search(r" port (\d+) ", server.stdout.readline())
    if match is None:
        server.kill()
        raise SystemExit("http.server did not report its port")
    return server, int(match.group(1))


def load(args):
    module_dir = os.path.abspath(args.module)
    sys.path.insert(0, module_dir)
    import Quillmark as Q
    if os.path.dirname(os.path.abspath(Q.__file__)) != module_dir:
        raise SystemExit("Quillmark came from %s, not from %s" % (Q.__file__, module_dir))
    folders = []
    for folder_arg in args.folders:
        name, _, folder = folder_arg.partition("=")
        if not folder or "/" in name:
            raise SystemExit("expected NAME=DIR, got %r" % folder_arg)
        folders.append((name, os.path.abspath(folder)))
    paths = pages_below(folders)
    with tempfile.TemporaryDirectory(prefix="quillmark-corpus-") as root:
        for name, folder in folders:
            os.symlink(folder, os.path.join(root, name))
        server, port = start_server(root)
        try:
            urls = {path: "http://127.0.0.1:%d%s" % (port, urllib.parse.quote(path)) for path in paths}
            devnull = os.open(os.devnull, os.O_WRONLY)
            saved = os.dup(1)
            sys.stdout.flush()
            os.dup2(devnull, 1)  # the loader announces every page on standard output
            try:
                loader = Q.WebLoader([Q.DataExtractRequestStruct(url) for url in urls.values()], 0)
                records = {path: loader.GetTextContent(url) for path, url in urls.items()}
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)
        finally:
            server.kill()
            server.wait()
    pages = {path: (list(record.textContent) if record is not None else None) for path, record in records.items()}
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump({"module": Q.__file__, "pages": pages}, out, ensure_ascii=False, indent=0, sort_keys=True)
    empty = sum(1 for lines in pages.values() if lines is None)
    print("%d pages, %d lines, %d without a record, from %s -> %s" % (
        len(pages), sum(len(lines) for lines in pages.values() if lines), empty, Q.__file__, args.out))


def first_differences(before, after):
    """(index, before line, after line) of the first differing lines; None past the end."""
    if before is None or after is None:
        return []  # the page's summary line says which has no record
    found = []
    for i in range(max(len(before), len(after))):
        old = before[i] if i < len(before) else None
        new = after[i] if i < len(after) else None
        if old != new:
            found.append((i, old, new))
            if len(found) == SHOWN_LINES:
                break
    return found


def compare(args):
    with open(args.before, encoding="utf-8") as f:
        before = json.load(f)["pages"]
    with open(args.after, encoding="utf-8") as f:
        after = json.load(f)["pages"]
    only_before = sorted(set(before) - set(after))
    only_after = sorted(set(after) - set(before))
    common = sorted(set(before) & set(after))
    differing = [path for path in common if before[path] != after[path]]
    print("%d pages in both, %d identical, %d differ; %d only in %s, %d only in %s" % (
        len(common), len(common) - len(differing), len(differing), len(only_before), args.before, len(only_after),
        args.after))
    for path in only_before[:SHOWN_PAGES]:
        print("only in before: %s" % path)
    for path in only_after[:SHOWN_PAGES]:
        print("only in after: %s" % path)
    for path in differing[:SHOWN_PAGES]:
        old, new = before[path], after[path]
        print("%s: %s lines before, %s after" % (path, "no record" if old is None else len(old),
                                                  "no record" if new is None else len(new)))
        for index, old_line, new_line in first_differences(old, new):
            print("  line %d before: %r" % (index, old_line))
            print("  line %d after:  %r" % (index, new_line))
    if len(differing) > SHOWN_PAGES:
        print("... and %d more differing pages" % (len(differing) - SHOWN_PAGES))
    return 1 if differing or only_before or only_after else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    load_mode = modes.add_parser("load")
    load_mode.add_argument("--module", required=True, help="build folder holding the Quillmark module")
    load_mode.add_argument("--out", required=True, help="JSON file to write")
    load_mode.add_argument("folders", nargs="+", metavar="NAME=DIR")
    compare_mode = modes.add_parser("compare")
    compare_mode.add_argument("before")
    compare_mode.add_argument("after")
    args = parser.parse_args()
    if args.mode == "load":
        load(args)
        return 0
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
