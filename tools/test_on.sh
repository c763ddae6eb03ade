#!/usr/bin/env bash
# Runs the test suite on one interpreter, in .venvs/pyX.Y (made or reused
# by tools/test_venv.sh). Usage: tools/test_on.sh 3.11 [pytest args...]
set -euo pipefail
version="$1"
shift
here="$(cd "$(dirname "$0")/.." && pwd)"
python="$("$here/tools/python_for.sh" "$version")"
venv="$here/.venvs/py$version"
"$here/tools/test_venv.sh" "$venv" "$python"
cd "$here"
echo "== CPython $version: $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
# The tests import the installed package, never the source tree. Without
# arguments the whole suite runs; with them, what they name (paths are
# relative to the top of the tree).
if [ "$#" -eq 0 ]; then set -- "$here/tests"; fi
"$venv/bin/python" -m pytest -p no:cacheprovider -q --rootdir "$here" "$@"
