#!/usr/bin/env bash
# Builds velk into a fresh virtual environment for one interpreter and runs
# the test suite there. Usage: tools/test_on.sh 3.11 [pytest args...]
set -euo pipefail
version="$1"
shift
here="$(cd "$(dirname "$0")/.." && pwd)"
python="$("$here/tools/python_for.sh" "$version")"
venv="$here/.venvs/py$version"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "$here[test]"
cd "$here"
echo "== CPython $version: $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
# The tests import the installed package, never the source tree.
"$venv/bin/python" -m pytest -p no:cacheprovider -q --rootdir "$here" "$here/tests" "$@"
