#!/usr/bin/env bash
# Load time of the web corpus (the 530 HTML pages of Debian's python3.11-doc
# and tests/fixtures/web) through the Quillmark module of two builds, with
# the pages served from 127.0.0.1 by a server of four processes; RUNS timed
# loads (default 5) of each build, alternating BEFORE and AFTER, after one
# untimed load of each; prints the median seconds and after/before of:
# - the whole corpus through one loader, inline (0 workers) and with 8
#   workers: the wall time from creating the WebLoader until every page's
#   record has been read back (web_corpus_compare.py bench);
# - the first 300 pages, inline, through one loader and through 300 loaders
#   of one page each (each built, its record read back and destroyed before
#   the next), up to the last loader's destruction, with the ratio of the two
#   per build (web_corpus_compare.py bench-loaders).
# See bench/web_corpus_compare.py.
# Usage: bench/web_corpus_bench.sh BEFORE_BUILD AFTER_BUILD [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# < 2 || $# > 3)); then
  echo "usage: $0 BEFORE_BUILD AFTER_BUILD [RUNS]" >&2
  exit 2
fi
source "$root/bench/web_corpus_setup.sh"
python="$(corpus_python "$1")"
corpus=(pydoc="$pydoc" fixtures="$root/tests/fixtures/web")
"$python" "$root/bench/web_corpus_compare.py" bench --before "$1" --after "$2" --runs "${3:-5}" --workers 0,8 \
  "${corpus[@]}"
"$python" "$root/bench/web_corpus_compare.py" bench-loaders --before "$1" --after "$2" --runs "${3:-5}" \
  --pages 300 --workers 0 "${corpus[@]}"
