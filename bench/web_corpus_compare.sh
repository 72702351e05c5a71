#!/usr/bin/env bash
# Loads the web corpus through the Quillmark module of BUILD_DIR into OUT.json
# and, given BASELINE.json, compares the two (exit status 1 if any page differs).
# The corpus: the HTML pages of Debian's python3.11-doc, fetched and unpacked
# under /tmp/pydoc on first use (not kept in the repo), and tests/fixtures/web.
# Usage: bench/web_corpus_compare.sh BUILD_DIR OUT.json [BASELINE.json]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# < 2 || $# > 3)); then
  echo "usage: $0 BUILD_DIR OUT.json [BASELINE.json]" >&2
  exit 2
fi
source "$root/bench/web_corpus_setup.sh"
python="$(corpus_python "$1")"
"$python" "$root/bench/web_corpus_compare.py" load --module "$1" --out "$2" \
  pydoc="$pydoc" fixtures="$root/tests/fixtures/web"
if (($# == 3)); then
  "$python" "$root/bench/web_corpus_compare.py" compare "$3" "$2"
fi
