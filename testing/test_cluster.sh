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
#   test_cluster.sh standby DIR PRIMARY
#                               a streaming standby of the cluster in PRIMARY
#                               (pg_basebackup -R), its socket in DIR, started
#                               and made the primary's synchronous standby: a
#                               commit on PRIMARY returns once DIR has it
#   test_cluster.sh promote DIR make the standby in DIR a primary (pg_ctl
#                               promote, waiting until it takes writes)
#
# The tests reach it with PGHOST=DIR PGPORT=5432 PGUSER=tavlek_test
# PGDATABASE=tavlek_test; the socket lives in DIR, so no port of the machine
# is taken. The server refuses to run as root: as root, DIR belongs to the
# postgres user and every server command runs as that user.
set -euo pipefail

usage="usage: test_cluster.sh start|stop|crash|resume|promote DIR | standby DIR PRIMARY"
command=${1:?$usage}
dir=${2:?$usage}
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

start_server() {
  if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
    cat "$dir/server.log" >&2
    exit 1
  fi
}

# psql as the superuser on the cluster whose socket is in $1.
superuser_sql() {
  as_owner "$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$1" -p $port -U postgres -d postgres
}

make_dir() {
  mkdir -p "$dir"
  chmod 0700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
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
    make_dir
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
    start_server
    superuser_sql "$dir" <<SQL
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
    start_server
    ;;
  standby)
    primary=${3:?$usage}
    stop
    make_dir
    # The primary's socket and trust for local replication (initdb's
    # pg_hba.conf) are all the copy needs.
    as_owner "$bindir/pg_basebackup" -h "$primary" -p $port -U postgres -D "$dir/data" -R \
      -X stream -c fast --no-sync >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
    echo "unix_socket_directories = '$dir'" >>"$dir/data/postgresql.conf"
    start_server
    # Only now: the copy must not inherit it, or the standby, once promoted,
    # would wait for a standby of its own at every commit.
    superuser_sql "$primary" <<SQL
ALTER SYSTEM SET synchronous_standby_names = '*';
SELECT pg_reload_conf() \gset
SQL
    for _ in $(seq 600); do
      state=$(echo "SELECT sync_state FROM pg_stat_replication" | superuser_sql "$primary")
      [ "$state" = sync ] && exit 0
      sleep 0.1
    done
    echo "the standby in $dir did not become synchronous" >&2
    exit 1
    ;;
  promote)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
