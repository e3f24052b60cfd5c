#!/usr/bin/env bash
# A signed-in user's reads while anyone with the publishable key floods the sign-in, on a fresh
# local stack (whose roles have the hosted service's timeouts): 32 clients (wrk) sending wrong
# passwords for a new name on every request, straight to the REST layer. Prints the median time of
# a signed-in user's 50-row read alone and during the flood, their ratio, the sign-in answers per
# second, and the audit and attempt rows the flood left.
#   bench/ingreso_inundacion.sh [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
SECONDS_LOAD="${1:-20}"
export QUIRSOLA_VAR_DIR="${QUIRSOLA_VAR_DIR:-$ROOT/var-bench}"
WORK="$(mktemp -d)"
trap 'scripts/run --stop >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
scripts/run --background >/dev/null
set -a; . "$QUIRSOLA_VAR_DIR/stack.env"; set +a
psql_owner() { psql -X -q -At -v ON_ERROR_STOP=1 "$QUIRSOLA_PG" "$@"; }

# A stack kept from an earlier run still holds off this address for that run's spray.
psql_owner -c "TRUNCATE quirsola_interno.intentos_ingreso, quirsola_interno.intentos_origen" >/dev/null
# Fifty audit rows for the administrator to read.
psql_owner -c "INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
               SELECT 'ADMIN', 'BENCH', 'LECTURA', 'R' || g, 'fila ' || g FROM generate_series(1, 50) g" >/dev/null
token=$(curl -s --cacert "$QUIRSOLA_CA_FILE" -H "apikey: $QUIRSOLA_REST_PUBLISHABLE_KEY" -H 'Content-Type: application/json' \
  -d "{\"p_usuario\":\"$QUIRSOLA_ADMIN_USER\",\"p_clave\":\"$QUIRSOLA_ADMIN_PASSWORD\"}" \
  "$QUIRSOLA_REST_URL/rest/v1/rpc/quirsola_iniciar_sesion" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

mediana() { # -> median seconds of 25 reads of 50 rows as the signed-in administrator
  for _ in $(seq 25); do
    curl -s -o /dev/null -w '%{time_total}\n' --cacert "$QUIRSOLA_CA_FILE" -H "apikey: $QUIRSOLA_REST_PUBLISHABLE_KEY" \
      -H "Authorization: Bearer $token" "$QUIRSOLA_REST_URL/rest/v1/bd_auditoria?select=*&modulo=eq.BENCH&order=id&limit=50"
    sleep 0.1
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

cat > "$WORK/rocio.lua" <<'EOF'
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, '{"p_usuario":"ROCIO' .. tostring(math.random(1, 1000000000)) .. '-' .. n .. '","p_clave":"no-es"}')
end
EOF

sola=$(mediana)
# TLS to the local gateway: wrk does not verify certificates.
wrk -t4 -c32 -d"${SECONDS_LOAD}s" -s "$WORK/rocio.lua" -H "apikey: $QUIRSOLA_REST_PUBLISHABLE_KEY" \
  "$QUIRSOLA_REST_URL/rest/v1/rpc/quirsola_iniciar_sesion" > "$WORK/wrk.txt" &
WRK=$!
sleep 2
inundada=$(mediana)
wait "$WRK"
respuestas=$(awk '/^Requests\/sec/ {print $2}' "$WORK/wrk.txt")
auditoria=$(psql_owner -c "SELECT count(*) FROM bd_auditoria WHERE modulo = 'SEGURIDAD'")
intentos=$(psql_owner -c "SELECT count(*) FROM quirsola_interno.intentos_ingreso")

python3 - "$sola" "$inundada" "$respuestas" "$SECONDS_LOAD" "$auditoria" "$intentos" <<'EOF'
import sys
sola, inundada, respuestas, segundos = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
auditoria, intentos = int(sys.argv[5]), int(sys.argv[6])
print(f"== lectura de 50 filas de un usuario con sesión (mediana de 25): sola {sola * 1000:.1f} ms, "
      f"con 32 clientes anónimos en el ingreso {inundada * 1000:.1f} ms, proporción {inundada / sola:.2f}")
print(f"== ingreso inundado {segundos:.0f} s: {respuestas:.1f} respuestas/s, {auditoria} filas de auditoría, {intentos} filas de intentos")
EOF
