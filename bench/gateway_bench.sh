#!/usr/bin/env bash
# Gateway benchmark (not a test): quirsola-rest against libpq on the same data.
#  (a) single-row GET by key, 16 concurrent clients: wrk through the gateway vs pgbench (libpq,
#      extended protocol, the same query shape) directly on the database;
#  (b) 50,000 rows of a 44-column table read page by page through the gateway vs one
#      SELECT json_agg(...) through psql.
# Usage: bench/gateway_bench.sh [path/to/quirsola-rest]   (DURATION=seconds, default 5)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-}
if [ -z "$BIN" ]; then
  BIN=$(ls -t "$HERE"/../build*/localdb/gateway/quirsola-rest "$HERE"/build*/localdb/gateway/quirsola-rest 2>/dev/null | head -n1 || true)
fi
[ -x "$BIN" ] || { echo "no encuentro quirsola-rest; páselo como argumento" >&2; exit 1; }
DURATION=${DURATION:-5}
CLUSTER="$HERE/localdb/cluster.sh"
PGBIN=/usr/lib/postgresql/15/bin

WORK=$(mktemp -d /tmp/qz-gwbench-XXXXXX)
chmod 711 "$WORK"  # the server's OS user passes through to the cluster folder
GW_PID=
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -f "$WORK/gw.log" ]; then echo "falló ($rc); registro del gateway:" >&2; tail -n 20 "$WORK/gw.log" >&2; fi
  [ -n "$GW_PID" ] && kill "$GW_PID" 2>/dev/null && wait "$GW_PID" 2>/dev/null || true
  "$CLUSTER" stop "$WORK/db" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$("$CLUSTER" freeport)
"$CLUSTER" init "$WORK/db" >/dev/null
"$CLUSTER" start "$WORK/db" "$PORT"
"$CLUSTER" create-db "$WORK/db" "$PORT"
SUPER=$("$CLUSTER" conninfo "$WORK/db" "$PORT" superuser)
REST=$("$CLUSTER" conninfo "$WORK/db" "$PORT" rest)

cols_def=""
cols_sel=""
for i in $(seq 1 43); do
  if [ $((i % 2)) -eq 0 ]; then
    cols_def+=", c$i double precision"
    cols_sel+=", random() * 100000"
  else
    cols_def+=", c$i text"
    cols_sel+=", md5(g::text || '$i')"
  fi
done

echo "== preparando datos"
psql -X -q -v ON_ERROR_STOP=1 "$SUPER" <<EOF
CREATE TABLE bench_items (id int PRIMARY KEY, name text NOT NULL, qty int, price numeric(12,2));
INSERT INTO bench_items SELECT g, 'item ' || g, g % 100, g / 7.0 FROM generate_series(1, 10000) g;
CREATE TABLE bd_bench (id int PRIMARY KEY $cols_def);
INSERT INTO bd_bench SELECT g $cols_sel FROM generate_series(1, 50000) g;
ANALYZE;
GRANT SELECT ON bench_items, bd_bench TO quirsola_rest;
-- The gateway runs each request as its token's role: the key below is a token of role anon.
DO \$\$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN CREATE ROLE anon NOLOGIN; END IF; END \$\$;
GRANT anon TO quirsola_rest;
GRANT USAGE ON SCHEMA public TO anon;
GRANT SELECT ON bench_items, bd_bench TO anon;
EOF

umask 077
openssl rand -hex 32 >"$WORK/jwt.secret"
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
KEY_INPUT="$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '%s' '{"role":"anon"}' | b64url)"
KEY="$KEY_INPUT.$(printf '%s' "$KEY_INPUT" | openssl dgst -sha256 -hmac "$(cat "$WORK/jwt.secret")" -binary | b64url)"
GW_PORT=$("$CLUSTER" freeport)
"$BIN" --db "$REST" --port "$GW_PORT" --jwt-secret-file "$WORK/jwt.secret" --max-rows 5000 --plain-http >"$WORK/gw.log" 2>&1 &
GW_PID=$!
for _ in $(seq 1 50); do grep -q escuchando "$WORK/gw.log" && break; sleep 0.1; done
grep -q escuchando "$WORK/gw.log" || { cat "$WORK/gw.log" >&2; exit 1; }
BASE="http://127.0.0.1:$GW_PORT"

echo "== (a) GET de una fila por clave, 16 clientes, ${DURATION}s"
cat >"$WORK/get.lua" <<EOF
math.randomseed(42)
request = function()
  local path = "/rest/v1/bench_items?select=*&id=eq." .. math.random(1, 10000)
  return wrk.format("GET", path, { ["apikey"] = "$KEY", ["Authorization"] = "Bearer $KEY", ["Accept"] = "application/json" })
end
EOF
curl -sf -H "apikey: $KEY" "$BASE/rest/v1/bench_items?select=*&id=eq.1" >/dev/null
wrk -t4 -c16 -d"${DURATION}s" -s "$WORK/get.lua" "$BASE" >"$WORK/wrk.out"
gw_rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk.out")
cat >"$WORK/get.sql" <<'EOF'
\set id random(1, 10000)
SELECT coalesce(json_agg(t), '[]')::text FROM (SELECT * FROM bench_items WHERE id = :id) t;
EOF
# The gateway prepares its statements once per connection: -M prepared is the like-for-like figure.
for mode in prepared extended; do
  PGPASSFILE="$WORK/db/pgpass" pgbench -n -M $mode -c 16 -j 4 -T "$DURATION" -f "$WORK/get.sql" \
    -h 127.0.0.1 -p "$PORT" -U quirsola_rest quirsola >"$WORK/pgbench-$mode.out" 2>&1
done
pg_rps=$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench-prepared.out")
pg_ext=$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench-extended.out")
echo "gateway (wrk): $gw_rps req/s${non2xx:+ (no-2xx: $non2xx)}"
echo "libpq (pgbench -M prepared): $pg_rps tx/s; (-M extended): $pg_ext tx/s"
awk -v g="$gw_rps" -v p="$pg_rps" -v e="$pg_ext" 'BEGIN { printf "razón gateway/libpq: %.1f %% (prepared), %.1f %% (extended) (meta >= 40 %%)\n", 100 * g / p, 100 * g / e }'

echo "== (b) 50.000 filas de 44 columnas"
now() { date +%s.%N; }
t0=$(now)
offset=0
total_rows=0
while :; do
  curl -sS --fail-with-body -H "apikey: $KEY" "$BASE/rest/v1/bd_bench?select=*&limit=5000&offset=$offset" -o "$WORK/page.json"
  n=$(grep -o '"id":' "$WORK/page.json" | wc -l || true)
  total_rows=$((total_rows + n))
  if [ "$n" -lt 5000 ]; then break; fi
  offset=$((offset + 5000))
done
t1=$(now)
psql -X -q -At "$REST" -c "SELECT json_agg(t) FROM bd_bench t" >"$WORK/all.json"
t2=$(now)
echo "gateway: $total_rows filas en páginas de 5.000: $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}') s"
echo "psql json_agg: $(awk -v a="$t1" -v b="$t2" 'BEGIN{printf "%.3f", b-a}') s ($(stat -c %s "$WORK/all.json") bytes)"
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "razón gateway/SQL: %.2fx (meta <= 3x)\n", (b-a)/(c-b) }'
