#!/usr/bin/env bash
# Load time of the web corpus (the 530 HTML pages of Debian's python3.11-doc
# and tests/fixtures/web) through the Quillmark module of two builds, inline
# (0 workers) and with 8 workers: the wall time from creating the WebLoader
# until every page's record has been read back, with the pages served from
# 127.0.0.1 by a server of four processes. RUNS timed loads (default 5) of
# each build and worker count, alternating BEFORE and AFTER, after one
# untimed load of each; prints the median seconds and after/before.
# See bench/web_corpus_compare.py (bench).
# Usage: bench/web_corpus_bench.sh BEFORE_BUILD AFTER_BUILD [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# < 2 || $# > 3)); then
  echo "usage: $0 BEFORE_BUILD AFTER_BUILD [RUNS]" >&2
  exit 2
fi
source "$root/bench/web_corpus_setup.sh"
python="$(corpus_python "$1")"
"$python" "$root/bench/web_corpus_compare.py" bench --before "$1" --after "$2" --runs "${3:-5}" --workers 0,8 \
  pydoc="$pydoc" fixtures="$root/tests/fixtures/web"
