#!/usr/bin/env bash
# Load time of the web corpus (the 530 HTML pages of Debian's python3.11-doc
# and tests/fixtures/web) with 8 workers through the Quillmark module of two
# builds, without a memory limit and in memory cgroups of 2 GiB and 4 GiB
# (the containers users run the module in): the loader's process joins the
# group once its server (4 processes, outside the group) runs, and its HTML
# readers with it, so the readers' memory budget is half the group's limit.
# RUNS timed loads (default 5) of each build per limit, alternating BEFORE
# and AFTER, after one untimed load of each; prints the median seconds per
# build and limit, each limited median over the same build's unlimited one,
# and after/before (web_corpus_compare.py bench-memory-limit).
# The groups are made at the top of the memory controller's hierarchy
# (cgroup v2 or v1) and removed afterwards, which needs root and a memory
# controller the process may write to; where the machine allows none (a
# container without a writable cgroup file system, a user without root) the
# script says why and exits with status 2: run it on the host instead.
# Usage: bench/web_corpus_memory_limit_bench.sh BEFORE_BUILD AFTER_BUILD [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# < 2 || $# > 3)); then
  echo "usage: $0 BEFORE_BUILD AFTER_BUILD [RUNS]" >&2
  exit 2
fi
source "$root/bench/web_corpus_setup.sh"
python="$(corpus_python "$1")"
"$python" "$root/bench/web_corpus_compare.py" bench-memory-limit --before "$1" --after "$2" --runs "${3:-5}" \
  --workers 8 --limits 2048,4096 pydoc="$pydoc" fixtures="$root/tests/fixtures/web"
