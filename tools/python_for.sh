#!/usr/bin/env bash
# Prints the path of a CPython X.Y interpreter: from pyenv when it has one,
# else from PATH. Fails when there is none.
set -euo pipefail
version="$1"
root=""
if command -v pyenv >/dev/null 2>&1; then
  root="$(pyenv root)"
elif [ -d "${PYENV_ROOT:-$HOME/.pyenv}/versions" ]; then
  root="${PYENV_ROOT:-$HOME/.pyenv}"
fi
if [ -n "$root" ]; then
  for candidate in $(ls -d "$root"/versions/"$version".* 2>/dev/null | sort -V -r); do
    if [ -x "$candidate/bin/python$version" ]; then
      echo "$candidate/bin/python$version"
      exit 0
    fi
  done
fi
if command -v "python$version" >/dev/null 2>&1; then
  command -v "python$version"
  exit 0
fi
echo "no CPython $version found (looked in pyenv and on PATH)" >&2
exit 1
