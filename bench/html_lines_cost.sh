#!/usr/bin/env bash
# What web pages' text lines cost the loader's process for each byte of
# the page (bench/html_lines_cost.cpp), over the HTML documentation Debian
# ships: python3.11-doc (see bench/web_corpus_setup.sh) and the packages
# below, unpacked under /tmp/quillmark-html-docs on first use (never into
# the repository); then over built pages, the densest markup and small
# pages under a long font size, each against HtmlLinesCostCap.
# Usage: bench/html_lines_cost.sh [BUILD_DIR]   (default: build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/web_corpus_setup.sh"
docs=/tmp/quillmark-html-docs
packages=(postgresql-doc-15 cmake-doc libstdc++-12-doc debian-reference-en rust-doc)
for package in "${packages[@]}"; do
  if [[ ! -d "$docs/$package" ]]; then
    download="$(mktemp -d)"
    (cd "$download" && { apt-get download "$package" || { apt-get update && apt-get download "$package"; }; })
    dpkg-deb -x "$download/${package}"_*.deb "$download/tree"
    mkdir -p "$docs"
    mv "$download/tree" "$docs/$package"
    rm -rf "$download"
  fi
done
build_dir="$(QUILLMARK_BUILD_DIR="${1:-$root/build}" "$root/scripts/build" -DQUILLMARK_BUILD_BENCH=ON \
  --target=html_lines_cost | tail -n 1)"
corpora=(pydoc="$pydoc")
for package in "${packages[@]}"; do corpora+=("$package=$docs/$package"); done
"$build_dir/html_lines_cost" "${corpora[@]}"
