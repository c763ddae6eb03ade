# Sourced by tools/bench.sh and tools/profile_hot_path.sh, with $sources set:
# copies the sources a build reads into $snapshot (removed on exit), so that
# files edited meanwhile cannot mix into a build, and sets $stamp (their
# checksum, naming what was built) and $commit.
snapshot="$(mktemp -d)"
trap 'rm -rf "$snapshot"' EXIT
(cd "$sources" && tar --exclude=__pycache__ --exclude='*.pyc' -cf - src python CMakeLists.txt pyproject.toml README.md) \
  | tar -xf - -C "$snapshot"
stamp="$(cd "$snapshot" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)"
commit="$(git -C "$sources" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$sources" status --porcelain -- src python CMakeLists.txt pyproject.toml 2>/dev/null)" ]; then
  commit="$commit with uncommitted changes"
fi
echo "== sources: commit $commit, checksum $stamp"
