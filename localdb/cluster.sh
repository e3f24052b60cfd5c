#!/usr/bin/env bash
# Local PostgreSQL 15 cluster for the gateway, the tests and the run script: init, start, stop,
# database and gateway role, and loading of the SQL files.
#
# Layout of DIR (every subcommand is idempotent):
#   DIR/data               the cluster (PGDATA), owned by the server's OS user
#   DIR/sock               the Unix socket folder (only the server's user and root reach it)
#   DIR/postgres_password  the superuser's password, 0600
#   DIR/rest_role_password the password of the gateway role quirsola_rest, 0600
#   DIR/pgpass             libpq password file for both roles, 0600 (PGPASSFILE or passfile=)
#
# Only the Unix socket trusts its peers; TCP on 127.0.0.1 asks every role for its password,
# so another local user cannot sign in as the superuser through the loopback port.
#
# Usage:
#   cluster.sh init DIR
#   cluster.sh start DIR PORT
#   cluster.sh stop DIR
#   cluster.sh freeport
#   cluster.sh create-db DIR PORT
#   cluster.sh apply DIR PORT        the SQL files, then the roles' timeouts of the hosted service
#   cluster.sh conninfo DIR PORT [superuser|rest]   prints a libpq conninfo (no password in it)
set -euo pipefail

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DB_NAME=quirsola
REST_ROLE=quirsola_rest

die() { echo "cluster.sh: $*" >&2; exit 1; }

# as_pg runs a command as the server's OS user: PostgreSQL refuses to run as root.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

random_secret() { openssl rand -hex 24; }

# write_secret FILE: creates FILE 0600 with a fresh secret unless it already exists.
write_secret() {
  local f=$1
  [ -s "$f" ] && return 0
  local tmp
  tmp=$(mktemp "$f.XXXXXX")
  chmod 600 "$tmp"
  random_secret >"$tmp"
  mv -f "$tmp" "$f"
}

abs_dir() { mkdir -p "$1" && (cd "$1" && pwd); }

write_pgpass() {
  local dir=$1 tmp
  tmp=$(mktemp "$dir/pgpass.XXXXXX")
  chmod 600 "$tmp"
  {
    printf '*:*:*:postgres:%s\n' "$(cat "$dir/postgres_password")"
    if [ -s "$dir/rest_role_password" ]; then
      printf '*:*:*:%s:%s\n' "$REST_ROLE" "$(cat "$dir/rest_role_password")"
    fi
  } >"$tmp"
  mv -f "$tmp" "$dir/pgpass"
}

cmd_init() {
  [ $# -eq 1 ] || die "uso: init DIR"
  local dir
  dir=$(abs_dir "$1")
  # The server's user must pass through DIR to reach data/ and sock/, but not list the secrets.
  chmod 711 "$dir"
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$dir"; then
    die "el usuario postgres no puede entrar en $dir (dé permiso de paso, o+x, a las carpetas de arriba)"
  fi
  write_secret "$dir/postgres_password"
  write_pgpass "$dir"
  if [ -f "$dir/data/PG_VERSION" ]; then
    return 0
  fi
  mkdir -p "$dir/data" "$dir/sock"
  chmod 700 "$dir/data" "$dir/sock"
  local pwfile
  pwfile=$(mktemp "$dir/pwfile.XXXXXX")
  chmod 600 "$pwfile"
  cat "$dir/postgres_password" >"$pwfile"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir/data" "$dir/sock" "$pwfile"
  fi
  if ! as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      --pwfile="$pwfile" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
    rm -f "$pwfile"
    cat "$dir/initdb.log" >&2
    die "initdb falló"
  fi
  rm -f "$pwfile"
}

cmd_start() {
  [ $# -eq 2 ] || die "uso: start DIR PORT"
  local dir=$1 port=$2
  dir=$(cd "$dir" && pwd)
  [ -f "$dir/data/PG_VERSION" ] || die "no hay cluster en $dir (use init)"
  if as_pg "$PGBIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    local running
    running=$(sed -n 4p "$dir/data/postmaster.pid" 2>/dev/null || true)
    [ "$running" = "$port" ] || die "el cluster de $dir ya corre en el puerto $running, no en $port"
    return 0
  fi
  # Log to a file the server's user can write, inside the data folder.
  as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" \
    -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1" -w -t 60 start >/dev/null \
    || { tail -n 30 "$dir/data/server.log" >&2 || true; die "el servidor no arrancó"; }
}

cmd_stop() {
  [ $# -eq 1 ] || die "uso: stop DIR"
  local dir=$1
  [ -d "$dir/data" ] || return 0
  dir=$(cd "$dir" && pwd)
  if as_pg "$PGBIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
  fi
}

cmd_freeport() {
  # The kernel's choice for port 0 is free now; Debian's own python3 starts fastest.
  local py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  "$py" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

# psql_super DIR PORT ARGS...: superuser session through the trusted Unix socket.
psql_super() {
  local dir=$1 port=$2
  shift 2
  "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "host=$dir/sock port=$port user=postgres dbname=${PSQL_DB:-postgres}" "$@"
}

cmd_create_db() {
  [ $# -eq 2 ] || die "uso: create-db DIR PORT"
  local dir=$1 port=$2
  dir=$(cd "$dir" && pwd)
  write_secret "$dir/rest_role_password"
  write_pgpass "$dir"
  if [ "$(psql_super "$dir" "$port" -tAc "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'")" != 1 ]; then
    psql_super "$dir" "$port" -c "CREATE DATABASE $DB_NAME OWNER postgres ENCODING 'UTF8'"
  fi
  # The password goes through stdin, never through the command line (visible to ps).
  local pw
  pw=$(cat "$dir/rest_role_password")
  psql_super "$dir" "$port" <<EOF
SELECT format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION', '$REST_ROLE')
WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$REST_ROLE') \gexec
ALTER ROLE $REST_ROLE WITH LOGIN PASSWORD '$pw';
GRANT CONNECT ON DATABASE $DB_NAME TO $REST_ROLE;
EOF
  PSQL_DB=$DB_NAME psql_super "$dir" "$port" -c "GRANT USAGE ON SCHEMA public TO $REST_ROLE"
}

cmd_apply() {
  [ $# -eq 2 ] || die "uso: apply DIR PORT"
  local dir=$1 port=$2
  dir=$(cd "$dir" && pwd)
  [ -x "$HERE/apply-sql.sh" ] || [ -f "$HERE/apply-sql.sh" ] || return 0
  PGPASSFILE="$dir/pgpass" bash "$HERE/apply-sql.sh" "host=127.0.0.1 port=$port dbname=$DB_NAME user=postgres"
  # The hosted service's default role timeouts (anon 3 s, authenticated 8 s), which the gateway
  # applies when it switches role as PostgREST does: what would be cancelled there is cancelled here.
  PSQL_DB=$DB_NAME psql_super "$dir" "$port" \
    -c "ALTER ROLE anon SET statement_timeout = '3s'" -c "ALTER ROLE authenticated SET statement_timeout = '8s'"
}

cmd_conninfo() {
  [ $# -ge 2 ] || die "uso: conninfo DIR PORT [superuser|rest]"
  local dir=$1 port=$2 who=${3:-rest}
  dir=$(cd "$dir" && pwd)
  case $who in
    superuser) echo "host=127.0.0.1 port=$port dbname=$DB_NAME user=postgres passfile=$dir/pgpass" ;;
    rest) echo "host=127.0.0.1 port=$port dbname=$DB_NAME user=$REST_ROLE passfile=$dir/pgpass" ;;
    *) die "rol desconocido: $who" ;;
  esac
}

[ $# -ge 1 ] || die "uso: cluster.sh init|start|stop|freeport|create-db|apply|conninfo ..."
sub=$1
shift
case $sub in
  init) cmd_init "$@" ;;
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  freeport) cmd_freeport "$@" ;;
  create-db) cmd_create_db "$@" ;;
  apply) cmd_apply "$@" ;;
  conninfo) cmd_conninfo "$@" ;;
  *) die "subcomando desconocido: $sub" ;;
esac
