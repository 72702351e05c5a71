#!/usr/bin/env python3.8
"""The lines the web loader gives for a corpus of HTML pages, saved and
compared between two builds, to show that a change to the HTML parsing
leaves ordinary pages exactly as they were.

    web_corpus_compare.py load --module BUILD_DIR --out FILE.json [--workers N] [--server-processes N]
                              [--pages N] [--loader-per-page] [--cgroup DIR] NAME=DIR [NAME=DIR ...]
    web_corpus_compare.py compare BEFORE.json AFTER.json
    web_corpus_compare.py bench --before BUILD_DIR --after BUILD_DIR [--runs N] [--workers 0,8]
                               [--server-processes N] NAME=DIR [NAME=DIR ...]
    web_corpus_compare.py bench-loaders --before BUILD_DIR --after BUILD_DIR [--runs N] [--pages 300]
                                       [--workers 0] [--server-processes N] NAME=DIR [NAME=DIR ...]
    web_corpus_compare.py bench-memory-limit --before BUILD_DIR --after BUILD_DIR [--runs N] [--workers 8]
                                            [--limits 2048,4096] [--server-processes N] NAME=DIR [NAME=DIR ...]
    web_corpus_compare.py serve ROOT [--processes N]

load serves every DIR under /NAME/ from python's http.server handler in
other processes on 127.0.0.1 (a loader without workers keeps the GIL while
it fetches), loads every *.html below them through one
Quillmark.WebLoader(requests, N) of BUILD_DIR (N = --workers, default 0:
inline), and writes {"module": ..., "workers": N, "seconds": S,
"pages": {path: lines}}. A page is keyed by its URL's path, since the port
differs from run to run; a page that gives no record (fetch failure, no
body element) is null. S is the wall time from creating the loader until
the record of every page has been read back (GetTextContent for each URL):
fetching, parsing and collecting every page. Starting the server, importing
the module and writing the JSON are outside it; S is also printed on
standard error. --pages N loads only the first N pages (in the sorted order
of their paths). --loader-per-page builds one loader per page instead: each
Quillmark.WebLoader([request], N) is built, its page's record read back and
the loader destroyed before the next page's is built. The JSON also holds
"loaders" (how many were built) and "destroyed_seconds": the wall time from
creating the first loader until the last one has been destroyed.
--cgroup DIR moves the loading process into the cgroup folder DIR (writing
its pid to DIR/cgroup.procs) once its server has started, so that the
loader, its workers and its HTML readers run under that group's memory
limit and the server does not.

compare prints how many pages are identical and, for each page that is
not, its first differing lines; the exit status is 1 if any page differs.

bench times load for two builds: for each worker count, one untimed load
of each build (warming the page cache and the server), then --runs timed
loads of each, alternating before and after (and which of the two goes
first), every load in a fresh interpreter with a server of its own
(--server-processes processes, default 4, so that serving never limits a
loader with workers). It prints a table of the median seconds per build and
worker count, and the ratio of after's median to before's.

bench-loaders times, the same way (an untimed load of each build, then
--runs timed loads alternating before and after, each in a fresh
interpreter with a server of its own), the first --pages pages (default
300) loaded (a) by one loader and (b) by one loader per page
(load --loader-per-page), both with --workers workers (default 0: inline),
up to the destruction of the last loader (destroyed_seconds). It prints the
median seconds of (a) and (b) per build with after/before, and per build
the ratio (b)/(a) and the extra milliseconds per page of (b) over (a): what
building and destroying a loader costs.

bench-memory-limit times, the same way, loads of the whole corpus with
--workers workers (default 8) without a memory limit and then in a memory
cgroup of each of --limits MiB (default 2048 and 4096: containers of 2 and
4 GiB), which the loader's process joins (load --cgroup) and so its
readers with it; the module's memory budget for the pages parsed at once
is half of that limit. A cgroup is made for each limit at the top of the
memory controller's hierarchy (cgroup v2's memory.max or v1's
memory.limit_in_bytes, swap included where the group can limit it) and
removed after its loads; that needs root and a memory controller the
process may write to: otherwise the mode says why and exits with status 2.
It prints the median seconds per build and limit, the ratio of each
limited median to the same build's unlimited one, and after/before.

serve serves ROOT with http.server's handler in --processes processes
sharing one listening socket on 127.0.0.1, prints the port as
"Serving HTTP on 127.0.0.1 port PORT ..." and stops when its standard
input closes.
"""
import argparse
import errno
import functools
import http.server
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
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


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def serve_forever_until_orphaned(server, parent):
    """Serves until the process that forked this one is gone."""
    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


def serve(args):
    handler = functools.partial(QuietHandler, directory=args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    # Non-blocking: every process wakes for a connection and only one gets
    # it; the others' accept fails and they go back to waiting.
    server.socket.setblocking(False)
    parent = os.getpid()
    children = []
    for _ in range(max(args.processes, 1) - 1):
        pid = os.fork()  # before any thread starts
        if pid == 0:
            serve_forever_until_orphaned(server, parent)
            os._exit(0)
        children.append(pid)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("Serving HTTP on 127.0.0.1 port %d (http://127.0.0.1:%d/) ..." % (server.server_address[1],
                                                                         server.server_address[1]), flush=True)
    while sys.stdin.read(1):
        pass
    for pid in children:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    return 0


def start_server(root, processes=1):
    # The server stops when its standard input closes.
    server = subprocess.Popen([sys.executable, "-u", os.path.abspath(__file__), "serve", root,
                               "--processes", str(processes)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    match = re.search(r" port (\d+) ", server.stdout.readline())
    if match is None:
        stop_server(server)
        raise SystemExit("the server did not report its port")
    return server, int(match.group(1))


def stop_server(server):
    server.stdin.close()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    server.stdout.close()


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
    if args.pages is not None:
        paths = paths[:args.pages]
    with tempfile.TemporaryDirectory(prefix="quillmark-corpus-") as root:
        for name, folder in folders:
            os.symlink(folder, os.path.join(root, name))
        server, port = start_server(root, args.server_processes)
        try:
            if args.cgroup:
                with open(os.path.join(args.cgroup, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            urls = {path: "http://127.0.0.1:%d%s" % (port, urllib.parse.quote(path)) for path in paths}
            devnull = os.open(os.devnull, os.O_WRONLY)
            saved = os.dup(1)
            sys.stdout.flush()
            os.dup2(devnull, 1)  # the loader announces every page on standard output
            try:
                if args.loader_per_page:
                    requests = {path: Q.DataExtractRequestStruct(url) for path, url in urls.items()}
                    records = {}
                    loader = None
                    start = time.perf_counter()
                    for path, url in urls.items():
                        loader = Q.WebLoader([requests[path]], args.workers)
                        records[path] = loader.GetTextContent(url)
                        if len(records) < len(urls):
                            del loader  # the last is destroyed below, after the clock reads seconds
                    seconds = time.perf_counter() - start
                    loaders = len(urls)
                else:
                    requests = [Q.DataExtractRequestStruct(url) for url in urls.values()]
                    start = time.perf_counter()
                    loader = Q.WebLoader(requests, args.workers)
                    records = {path: loader.GetTextContent(url) for path, url in urls.items()}
                    seconds = time.perf_counter() - start
                    loaders = 1
                del loader
                destroyed_seconds = time.perf_counter() - start
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)
        finally:
            stop_server(server)
    pages = {path: (list(record.textContent) if record is not None else None) for path, record in records.items()}
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump({"module": Q.__file__, "workers": args.workers, "loaders": loaders, "seconds": seconds,
                   "destroyed_seconds": destroyed_seconds, "pages": pages}, out,
                  ensure_ascii=False, indent=0, sort_keys=True)
    empty = sum(1 for lines in pages.values() if lines is None)
    print("load: %d pages, %d loaders, %d workers, %.3f s, %.3f s until destroyed" % (
        len(pages), loaders, args.workers, seconds, destroyed_seconds), file=sys.stderr)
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


def timed_load(build, workers, server_processes, folders, options=(), key="seconds"):
    """The JSON's key (seconds or destroyed_seconds) of one load in a fresh interpreter."""
    with tempfile.TemporaryDirectory(prefix="quillmark-bench-") as scratch:
        out = os.path.join(scratch, "pages.json")
        subprocess.run([sys.executable, os.path.abspath(__file__), "load", "--module", build, "--out", out,
                        "--workers", str(workers), "--server-processes", str(server_processes)] + list(options) +
                       folders, check=True, stdout=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            return json.load(f)[key]


def alternating_medians(builds, runs, label, measure):
    """Median of measure(build) per build name: one untimed call of each build
    (warming the page cache and the server), then runs timed calls of each,
    alternating which build goes first."""
    for _, build in builds:
        measure(build)  # warm-up
    times = {name: [] for name, _ in builds}
    for run in range(runs):
        for name, build in (builds if run % 2 == 0 else builds[::-1]):
            seconds = measure(build)
            times[name].append(seconds)
            print("run %d %s %s %.3f s" % (run + 1, name, label, seconds), file=sys.stderr, flush=True)
    return {name: statistics.median(times[name]) for name, _ in builds}


def bench_builds(args):
    return [("before", os.path.abspath(args.before)), ("after", os.path.abspath(args.after))]


def bench(args):
    builds = bench_builds(args)
    worker_counts = [int(count) for count in args.workers.split(",")]
    medians = {}
    for workers in worker_counts:
        def measure(build):
            return timed_load(build, workers, args.server_processes, args.folders)
        measured = alternating_medians(builds, args.runs, "workers=%d" % workers, measure)
        for name, _ in builds:
            medians[name, workers] = measured[name]
    print("%-8s %7s %10s %12s" % ("build", "workers", "median s", "after/before"))
    for workers in worker_counts:
        for name, build in builds:
            ratio = "%.2f" % (medians[name, workers] / medians["before", workers]) if name == "after" else ""
            print("%-8s %7d %10.3f %12s" % (name, workers, medians[name, workers], ratio))
    print("(%d runs each, median; before=%s after=%s)" % (args.runs, builds[0][1], builds[1][1]))
    return 0


def bench_loaders(args):
    builds = bench_builds(args)
    variants = [("one loader", 1, ["--pages", str(args.pages)]),
                ("loader per page", args.pages, ["--pages", str(args.pages), "--loader-per-page"])]
    medians = {}
    for label, _, options in variants:
        def measure(build):
            return timed_load(build, args.workers, args.server_processes, args.folders, options, "destroyed_seconds")
        measured = alternating_medians(builds, args.runs, label, measure)
        for name, _ in builds:
            medians[name, label] = measured[name]
    print("%-8s %7s %5s %10s %12s" % ("build", "loaders", "pages", "median s", "after/before"))
    for label, loaders, _ in variants:
        for name, _ in builds:
            ratio = "%.2f" % (medians[name, label] / medians["before", label]) if name == "after" else ""
            print("%-8s %7d %5d %10.3f %12s" % (name, loaders, args.pages, medians[name, label], ratio))
    (one, _, _), (per_page, _, _) = variants
    for name, _ in builds:
        print("%-8s %d loaders / 1 loader: %.2f (%+.1f ms per page)" % (
            name, args.pages, medians[name, per_page] / medians[name, one],
            1000 * (medians[name, per_page] - medians[name, one]) / args.pages))
    print("(%d workers; built, read back and destroyed; %d runs each, median; before=%s after=%s)" % (
        args.workers, args.runs, builds[0][1], builds[1][1]))
    return 0


def memory_controller():
    """(version, mount point) of the memory controller's hierarchy: 2 for a
    cgroup2 mount that offers it, 1 for a cgroup mount with the memory option."""
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields, _, rest = line.partition(" - ")
            mount_point = fields.split()[4].encode().decode("unicode_escape")
            fstype, _, options = (rest.split() + ["", "", ""])[:3]
            if fstype == "cgroup2":
                try:
                    with open(os.path.join(mount_point, "cgroup.controllers")) as controllers:
                        if "memory" in controllers.read().split():
                            return 2, mount_point
                except OSError:
                    pass
            elif fstype == "cgroup" and "memory" in options.split(","):
                return 1, mount_point
    return None


def make_memory_cgroup(limit_mib):
    """The folder of a new memory cgroup limited to limit_mib MiB, swap included;
    SystemExit(2) saying why when none can be made."""
    controller = memory_controller()
    if controller is None:
        print("bench-memory-limit: this machine mounts no memory cgroup controller", file=sys.stderr)
        raise SystemExit(2)
    version, mount_point = controller
    folder = os.path.join(mount_point, "quillmark-bench-%dm-%d" % (limit_mib, os.getpid()))
    limit = str(limit_mib << 20)
    try:
        if version == 2:
            subtree_control = os.path.join(mount_point, "cgroup.subtree_control")
            with open(subtree_control) as subtree:
                enabled = subtree.read().split()
            if "memory" not in enabled:
                with open(subtree_control, "w") as subtree:
                    subtree.write("+memory")
        os.mkdir(folder)
        files = [("memory.max", "memory.swap.max")] if version == 2 else [
            ("memory.limit_in_bytes", "memory.memsw.limit_in_bytes")]
        for memory_file, swap_file in files:
            with open(os.path.join(folder, memory_file), "w") as f:
                f.write(limit)
            if os.path.exists(os.path.join(folder, swap_file)):
                with open(os.path.join(folder, swap_file), "w") as f:
                    f.write("0" if version == 2 else limit)
    except OSError as error:
        print("bench-memory-limit: cannot make a memory cgroup of %d MiB under %s (cgroup v%d): %s; "
              "it needs root and a memory controller this process may write to" % (
                  limit_mib, mount_point, version, error), file=sys.stderr)
        remove_cgroup(folder)
        raise SystemExit(2)
    return folder


def remove_cgroup(folder):
    """Removes a cgroup once the processes of its last load have gone."""
    for _ in range(100):
        try:
            os.rmdir(folder)
            return
        except FileNotFoundError:
            return
        except OSError as error:
            if error.errno != errno.EBUSY:
                raise
            time.sleep(0.1)
    print("bench-memory-limit: %s still holds processes; left in place" % folder, file=sys.stderr)


def bench_memory_limit(args):
    builds = bench_builds(args)
    limits = [None] + [int(mib) for mib in args.limits.split(",")]
    medians = {}
    for limit_mib in limits:
        folder = make_memory_cgroup(limit_mib) if limit_mib else None
        try:
            def measure(build):
                options = ["--cgroup", folder] if folder else []
                return timed_load(build, args.workers, args.server_processes, args.folders, options)
            label = "limit=%s" % ("%d MiB" % limit_mib if limit_mib else "none")
            measured = alternating_medians(builds, args.runs, label, measure)
        finally:
            if folder:
                remove_cgroup(folder)
        for name, _ in builds:
            medians[name, limit_mib] = measured[name]
    print("%-8s %7s %10s %10s %17s %12s" % ("build", "workers", "limit", "median s", "limited/unlimited",
                                             "after/before"))
    for limit_mib in limits:
        for name, _ in builds:
            limited = "%.2f" % (medians[name, limit_mib] / medians[name, None]) if limit_mib else ""
            ratio = "%.2f" % (medians[name, limit_mib] / medians["before", limit_mib]) if name == "after" else ""
            print("%-8s %7d %10s %10.3f %17s %12s" % (name, args.workers, "%d MiB" % limit_mib if limit_mib else "none",
                                                   medians[name, limit_mib], limited, ratio))
    print("(memory cgroups of the loader's process; %d runs each, median; before=%s after=%s)" % (
        args.runs, builds[0][1], builds[1][1]))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    load_mode = modes.add_parser("load")
    load_mode.add_argument("--module", required=True, help="build folder holding the Quillmark module")
    load_mode.add_argument("--out", required=True, help="JSON file to write")
    load_mode.add_argument("--workers", type=int, default=0, help="the loader's worker count (default 0: inline)")
    load_mode.add_argument("--server-processes", type=int, default=1, help="server processes (default 1)")
    load_mode.add_argument("--pages", type=int, help="load only the first N pages (default: all)")
    load_mode.add_argument("--loader-per-page", action="store_true",
                           help="one loader per page, each destroyed before the next is built")
    load_mode.add_argument("--cgroup", help="cgroup folder the loading process joins once its server runs")
    load_mode.add_argument("folders", nargs="+", metavar="NAME=DIR")
    bench_mode = modes.add_parser("bench")
    bench_mode.add_argument("--before", required=True, help="build folder of the baseline module")
    bench_mode.add_argument("--after", required=True, help="build folder of the module measured against it")
    bench_mode.add_argument("--runs", type=int, default=5, help="timed loads per build and worker count")
    bench_mode.add_argument("--workers", default="0,8", help="worker counts, comma-separated (default 0,8)")
    bench_mode.add_argument("--server-processes", type=int, default=4, help="server processes (default 4)")
    bench_mode.add_argument("folders", nargs="+", metavar="NAME=DIR")
    loaders_mode = modes.add_parser("bench-loaders")
    loaders_mode.add_argument("--before", required=True, help="build folder of the baseline module")
    loaders_mode.add_argument("--after", required=True, help="build folder of the module measured against it")
    loaders_mode.add_argument("--runs", type=int, default=5, help="timed loads per build and way of loading")
    loaders_mode.add_argument("--pages", type=int, default=300, help="the first N pages of the corpus (default 300)")
    loaders_mode.add_argument("--workers", type=int, default=0, help="every loader's worker count (default 0)")
    loaders_mode.add_argument("--server-processes", type=int, default=4, help="server processes (default 4)")
    loaders_mode.add_argument("folders", nargs="+", metavar="NAME=DIR")
    limit_mode = modes.add_parser("bench-memory-limit")
    limit_mode.add_argument("--before", required=True, help="build folder of the baseline module")
    limit_mode.add_argument("--after", required=True, help="build folder of the module measured against it")
    limit_mode.add_argument("--runs", type=int, default=5, help="timed loads per build and limit")
    limit_mode.add_argument("--workers", type=int, default=8, help="the loader's worker count (default 8)")
    limit_mode.add_argument("--limits", default="2048,4096",
                            help="memory limits in MiB, comma-separated (default 2048,4096)")
    limit_mode.add_argument("--server-processes", type=int, default=4, help="server processes (default 4)")
    limit_mode.add_argument("folders", nargs="+", metavar="NAME=DIR")
    serve_mode = modes.add_parser("serve")
    serve_mode.add_argument("root")
    serve_mode.add_argument("--processes", type=int, default=1)
    compare_mode = modes.add_parser("compare")
    compare_mode.add_argument("before")
    compare_mode.add_argument("after")
    args = parser.parse_args()
    if args.mode == "load":
        load(args)
        return 0
    if args.mode == "bench":
        return bench(args)
    if args.mode == "bench-loaders":
        return bench_loaders(args)
    if args.mode == "bench-memory-limit":
        return bench_memory_limit(args)
    if args.mode == "serve":
        return serve(args)
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
