#!/usr/bin/env bash
# Installs the headless browser used by tests/test_viewer_browser.py:
# Debian's chromium and its driver (/usr/bin/chromedriver). Safe to run
# again: does nothing when both are already there. Needs root (or sudo).
set -euo pipefail

if command -v chromium >/dev/null 2>&1 && [ -x /usr/bin/chromedriver ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "install_browser.sh: needs root to install chromium with apt-get" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    chromium chromium-driver fonts-dejavu-core >/dev/null
