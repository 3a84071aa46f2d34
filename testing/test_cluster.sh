#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests.
#
#   test_cluster.sh start DIR   initdb into DIR/data, start the server listening
#                               only on a Unix socket in DIR (no TCP), trust
#                               authentication for the role tavlek_test, and a
#                               database tavlek_test that the role owns
#   test_cluster.sh stop DIR    stop the server (immediately) and remove DIR
#   test_cluster.sh crash DIR   stop the server at once (pg_ctl stop -m
#                               immediate: no shutdown, recovery at the next
#                               start), keeping DIR
#   test_cluster.sh resume DIR  start it again
#
# The tests reach it with PGHOST=DIR PGPORT=5432 PGUSER=tavlek_test
# PGDATABASE=tavlek_test; the socket lives in DIR, so no port of the machine
# is taken. The server refuses to run as root: as root, DIR belongs to the
# postgres user and every server command runs as that user.
set -euo pipefail

command=${1:?usage: test_cluster.sh start|stop|crash|resume DIR}
dir=${2:?usage: test_cluster.sh start|stop|crash|resume DIR}
# Debian keeps the server's programs off PATH, in a directory per version.
bindir=${PG_BINDIR:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
if [ -z "$bindir" ]; then
  bindir=$(dirname "$(command -v initdb)")
fi
port=5432

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case $command in
  start)
    stop
    mkdir -p "$dir"
    chmod 0700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$dir"
    fi
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres -A trust --no-sync -E UTF8 \
      --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Only the socket in DIR, reachable by nobody else (mode 0700 on DIR).
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir'
port = $port
max_connections = 200
fsync = on
synchronous_commit = on
CONF
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
      cat "$dir/server.log" >&2
      exit 1
    fi
    as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p $port -U postgres -d postgres <<SQL
CREATE ROLE tavlek_test LOGIN;
CREATE DATABASE tavlek_test OWNER tavlek_test;
SQL
    ;;
  stop)
    stop
    ;;
  crash)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    ;;
  resume)
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
      cat "$dir/server.log" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: test_cluster.sh start|stop|crash|resume DIR" >&2
    exit 2
    ;;
esac
