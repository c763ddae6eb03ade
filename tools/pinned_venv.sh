#!/usr/bin/env bash
# Makes VENV: a virtual environment of CPython X.Y holding the tools pinned in
# REQUIREMENTS, from PyPI. A VENV made from the same file is kept (it holds a
# stamp of the file); a change of the file makes it again.
#
# Usage: tools/pinned_venv.sh VENV X.Y REQUIREMENTS
set -euo pipefail
venv="$1"
version="$2"
requirements="$3"
here="$(cd "$(dirname "$0")/.." && pwd)"
stamp="$(sha256sum "$requirements" | cut -c1-16)"
if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.pinned-stamp" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
echo "== installing $(basename "$requirements") into ${venv#"$here"/}"
rm -rf "$venv"
"$("$here/tools/python_for.sh" "$version")" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet -r "$requirements"
echo "$stamp" >"$venv/.pinned-stamp"
