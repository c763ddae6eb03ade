#!/usr/bin/env bash
# Installs velk and traces examples/demo.py into the default database, then
# prints the call tree of that trace.
set -euo pipefail
version="${1:-3.11}"
here="$(cd "$(dirname "$0")/.." && pwd)"
python="$("$here/tools/python_for.sh" "$version")"
venv="$here/.venvs/demo"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "$here"
cd "$here"
"$venv/bin/python" -m velk run --threading examples/demo.py
trace_id="$("$venv/bin/python" -m velk traces --latest)"
"$venv/bin/python" -m velk show "$trace_id"
