#!/usr/bin/env python3
"""How programs that end beside busy workers end, over many runs: the cases
of tests/python/exit_beside_workers.py, each run N times against a build.

    exit_beside_workers_bench.py [--build DIR] [--runs N] [--at-once K] [--kind KIND ...]

Prints one line per case: how many runs ended right, crashed, hung, ended
with another status or lost their last line. Run it against two builds
(QUILLMARK_BUILD_DIR or --build) to compare them.
"""
import argparse
import collections
import concurrent.futures
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--at-once", type=int, default=4)
    parser.add_argument("--kind", action="append", help="only the cases of this kind of work (repeatable)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["QUILLMARK_BUILD_DIR"] = build
    import exit_beside_workers  # after the build folder is set: it imports the module from there

    setting = exit_beside_workers.Setting(build)
    try:
        with concurrent.futures.ThreadPoolExecutor(args.at_once) as pool:
            for kind, ending in exit_beside_workers.CASES:
                if args.kind and kind not in args.kind:
                    continue
                outcomes = collections.Counter(pool.map(lambda _: setting.run(kind, ending), range(args.runs)))
                crashes = sum(n for outcome, n in outcomes.items() if outcome.startswith("crash"))
                wrong = sum(n for outcome, n in outcomes.items() if outcome.startswith("wrong status"))
                signals = sorted("%s x%d" % (outcome, n) for outcome, n in outcomes.items()
                                 if outcome.startswith("crash"))
                print("%-24s %-20s runs %d ok %d crash %d hang %d wrong-status %d lost-line %d %s" % (
                    kind, ending, args.runs, outcomes["ok"], crashes, outcomes["hang"], wrong,
                    outcomes["last line lost"], " ".join(signals)), flush=True)
    finally:
        setting.close()


if __name__ == "__main__":
    main()
