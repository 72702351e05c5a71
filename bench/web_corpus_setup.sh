# Sourced by the web corpus scripts: unpacks the HTML pages of Debian's
# python3.11-doc under /tmp/pydoc on first use (not kept in the repo) and
# sets $pydoc to them; corpus_python BUILD_DIR prints the interpreter that
# build's module was made for.
pydoc=/tmp/pydoc/usr/share/doc/python3.11/html
if [[ ! -d "$pydoc" ]]; then
  download="$(mktemp -d)"
  (cd "$download" && { apt-get download python3.11-doc || { apt-get update && apt-get download python3.11-doc; }; })
  dpkg-deb -x "$download"/python3.11-doc_*.deb /tmp/pydoc
  rm -rf "$download"
fi

corpus_python() {
  local python
  python="$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$1/CMakeCache.txt" 2>/dev/null || true)"
  echo "${python:-python3.8}"
}
