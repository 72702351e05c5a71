#!/usr/bin/env bash
# ChunkDefault and ChunkCount throughput beside LangChain.js CharacterTextSplitter
# (same chunk size 1000 and overlap 200) on one generated 100 MiB corpus.
# LangChain is installed with npm into $LANGCHAIN_DIR (default /tmp/quillmark-langchain),
# never into the repository.
# Usage: bench/chunking_vs_langchain.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
langchain_dir="${LANGCHAIN_DIR:-/tmp/quillmark-langchain}"
if [ ! -d "$langchain_dir/node_modules/@langchain/textsplitters" ]; then
  mkdir -p "$langchain_dir"
  (cd "$langchain_dir" && npm init -y >/dev/null && npm install --silent @langchain/textsplitters @langchain/core)
fi
build_dir="$("$root/scripts/build" -DQUILLMARK_BUILD_BENCH=ON | tail -n 1)"
corpus="$(mktemp /tmp/quillmark-corpus.XXXXXX)"
trap 'rm -f "$corpus"' EXIT
"$build_dir/chunking_throughput" --write-corpus "$corpus"
base="$(node "$root/bench/langchain_character_splitter.mjs" "$langchain_dir" "$corpus" 102400 1000 200 "$runs")"
echo "langchain CharacterTextSplitter 100MiB $base"
"$build_dir/chunking_throughput" --runs "$runs" --base-ms "$(echo "$base" | awk '{print $2}')"
