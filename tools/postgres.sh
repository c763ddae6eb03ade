#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests and the benchmarks.
#
#   tools/postgres.sh start DIR   install PostgreSQL from Debian when it is
#                                 missing, make a cluster in DIR (which must
#                                 not exist or be empty) and start it; prints
#                                 its URL, also written to DIR/url
#   tools/postgres.sh stop DIR    stop the cluster in DIR and remove DIR
#   tools/postgres.sh halt DIR    stop the server in DIR at once (as a crash
#                                 would), keeping the cluster
#   tools/postgres.sh resume DIR  start a halted server again, on its port
#   tools/postgres.sh with CMD... start a cluster in a temporary directory,
#                                 run CMD with VELK_TEST_POSTGRES_URL set to
#                                 its URL, stop it afterwards (also when CMD
#                                 fails or is interrupted); exits with CMD's
#                                 status
#
# initdb refuses to run as root, so as root the server runs as the
# unprivileged user "postgres" (Debian's package makes it; it is made here
# when missing). The server listens on 127.0.0.1 (a free port) and on a Unix
# socket in DIR; every connection needs the password of the role velk_test,
# which may create databases: each test makes a database of its own.
set -euo pipefail

# Under tools/sanitize.sh the tests' environment preloads AddressSanitizer,
# which cannot start in the server's uninstrumented programs.
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC

role="velk_test"

find_bindir() {
  local bindir=""
  if command -v pg_config >/dev/null 2>&1 && [ -x "$(pg_config --bindir)/initdb" ]; then
    bindir="$(pg_config --bindir)"
  fi
  if [ -z "$bindir" ]; then
    bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
    [ -n "$bindir" ] && [ -x "$bindir/initdb" ] || bindir=""
  fi
  if [ -z "$bindir" ] && command -v initdb >/dev/null 2>&1; then
    bindir="$(dirname "$(command -v initdb)")"
  fi
  echo "$bindir"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "postgres.sh: needs root to run: $*" >&2
    return 1
  fi
}

install_server() {
  echo "postgres.sh: PostgreSQL is not installed; installing it from Debian" >&2
  # Only the binaries are wanted: no cluster of the system's own.
  if [ ! -e /etc/postgresql-common/createcluster.conf ]; then
    as_root mkdir -p /etc/postgresql-common
    echo "create_main_cluster = false" | as_root tee /etc/postgresql-common/createcluster.conf >/dev/null
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends postgresql >/dev/null
}

# The user the server runs as, and a prefix that runs a command as that user.
server_user() {
  if [ "$(id -u)" -ne 0 ]; then
    id -un
    return
  fi
  if ! id postgres >/dev/null 2>&1; then
    useradd --system --user-group --home-dir /nonexistent --shell /usr/sbin/nologin postgres
  fi
  echo postgres
}

run_as() {
  local user="$1"
  shift
  if [ "$(id -un)" = "$user" ]; then
    "$@"
  else
    # setpriv keeps the environment and needs no login shell.
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@"
  fi
}

free_port() {
  python3 - <<'EOF'
import socket
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
EOF
}

start() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  local bindir
  bindir="$(find_bindir)"
  if [ -z "$bindir" ]; then
    install_server
    bindir="$(find_bindir)"
    if [ -z "$bindir" ]; then
      echo "postgres.sh: no initdb found after installing PostgreSQL" >&2
      return 1
    fi
  fi
  local user
  user="$(server_user)"
  chmod 0755 "$dir"
  local password
  password="$(python3 -c 'import secrets; print(secrets.token_hex(12))')"
  printf '%s\n' "$password" >"$dir/password"
  chown -R "$user" "$dir"
  chmod 0600 "$dir/password"
  run_as "$user" "$bindir/initdb" --pgdata="$dir/data" --username="$role" --pwfile="$dir/password" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    return 1
  }
  # A throwaway cluster: durability is not wanted, speed is.
  cat >>"$dir/data/postgresql.conf" <<EOF
unix_socket_directories = '$dir'
listen_addresses = '127.0.0.1'
max_connections = 200
shared_buffers = 128MB
max_wal_size = 1GB
log_min_messages = warning
EOF
  local attempt port=""
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    if run_as "$user" "$bindir/pg_ctl" --pgdata="$dir/data" --log="$dir/server.log" --wait --timeout=60 \
        -o "-p $port" start >/dev/null 2>&1; then
      break
    fi
    port=""
    # Another program took the port between the probe and the start.
    grep -q "could not bind\|already in use" "$dir/server.log" 2>/dev/null || break
  done
  if [ -z "$port" ]; then
    echo "postgres.sh: the server did not start:" >&2
    tail -n 20 "$dir/server.log" >&2 || true
    return 1
  fi
  echo "$port" >"$dir/port"
  echo "$bindir" >"$dir/bindir"
  echo "$user" >"$dir/user"
  local url="postgresql://$role:$password@127.0.0.1:$port/postgres"
  echo "$url" >"$dir/url"
  chmod 0600 "$dir/url"
  echo "$url"
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  if [ -f "$dir/bindir" ] && [ -f "$dir/data/postmaster.pid" ]; then
    run_as "$(cat "$dir/user")" "$(cat "$dir/bindir")/pg_ctl" --pgdata="$dir/data" --mode=fast --wait \
      --timeout=60 stop >/dev/null 2>&1 ||
      run_as "$(cat "$dir/user")" "$(cat "$dir/bindir")/pg_ctl" --pgdata="$dir/data" --mode=immediate stop \
        >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

halt() {
  local dir="$1"
  run_as "$(cat "$dir/user")" "$(cat "$dir/bindir")/pg_ctl" --pgdata="$dir/data" --mode=immediate --wait \
    --timeout=60 stop >/dev/null
}

resume() {
  local dir="$1"
  run_as "$(cat "$dir/user")" "$(cat "$dir/bindir")/pg_ctl" --pgdata="$dir/data" --log="$dir/server.log" \
    --wait --timeout=60 -o "-p $(cat "$dir/port")" start >/dev/null
}

with() {
  # Global: the EXIT trap runs after this function has returned.
  cluster_dir="$(mktemp -d "${TMPDIR:-/tmp}/velk-postgres.XXXXXX")"
  trap 'stop "$cluster_dir"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local url started
  started=$(date +%s)
  url="$(start "$cluster_dir")"
  echo "postgres.sh: a PostgreSQL cluster for this run is up ($(( $(date +%s) - started ))s)" >&2
  local status=0
  VELK_TEST_POSTGRES_URL="$url" "$@" || status=$?
  return "$status"
}

command="${1:-}"
shift || true
case "$command" in
  start) start "$1" ;;
  stop) stop "$1" ;;
  halt) halt "$1" ;;
  resume) resume "$1" ;;
  with) with "$@" ;;
  *)
    echo "usage: tools/postgres.sh start DIR | stop DIR | halt DIR | resume DIR | with COMMAND..." >&2
    exit 2
    ;;
esac
