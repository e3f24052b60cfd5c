#!/usr/bin/env bash
# Password guessing against the sign-in function with the public key alone, on a fresh local stack:
# 32 clients (wrk) sending wrong passwords for one user straight to the REST layer, as anyone with
# the publishable key can. Side by side in one run:
#   previa  the sign-in function of an earlier version (taken from git, default ref "main"), loaded
#           beside the current one under another name: every guess is checked;
#   actual  quirsola_iniciar_sesion: the failures of the name are counted and the name locked.
# Prints, for each, the answers per second and the wrong passwords the database actually checked
# per second, and the ratio of the two rates; then the time of one refusal for an unknown name next
# to one for a wrong password of a known user.
#   bench/ingreso_bench.sh [seconds] [git ref]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
SECONDS_LOAD="${1:-10}"
REF="${2:-main}"
export QUIRSOLA_VAR_DIR="${QUIRSOLA_VAR_DIR:-$ROOT/var-bench}"
WORK="$(mktemp -d)"
trap 'scripts/run --stop >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
scripts/run --background >/dev/null
set -a; . "$QUIRSOLA_VAR_DIR/stack.env"; set +a
psql_owner() { psql -X -q -At -v ON_ERROR_STOP=1 "$QUIRSOLA_PG" "$@"; }

# The earlier sign-in function, renamed; its wrong-password path reads the same tables and helpers.
git show "$REF:localdb/sql/008_derechos.sql" |
  awk '/^CREATE OR REPLACE FUNCTION quirsola_iniciar_sesion\(/{on=1} on{print} on&&/^\$\$;/{exit}' |
  sed 's/FUNCTION quirsola_iniciar_sesion(/FUNCTION quirsola_iniciar_sesion_previa(/' > "$WORK/previa.sql"
[ -s "$WORK/previa.sql" ] || { echo "no se encontró la función de ingreso en $REF" >&2; exit 1; }
psql_owner -f "$WORK/previa.sql" >/dev/null
psql_owner -c "GRANT EXECUTE ON FUNCTION quirsola_iniciar_sesion_previa(text, text) TO anon; NOTIFY pgrst, 'reload schema';" >/dev/null
# One user whose password has the program's own bcrypt cost.
psql_owner -c "INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave)
               VALUES ('BENCH', 'BENCH', 'LOGISTICA', 'ACTIVO', extensions.crypt('Clave-Bench-1', extensions.gen_salt('bf', 10)))
               ON CONFLICT (usuario) DO NOTHING" >/dev/null
sleep 1  # the gateway re-reads its catalogue

cat > "$WORK/mala.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"p_usuario":"BENCH","p_clave":"no-es-la-clave"}'
wrk.headers["Content-Type"] = "application/json"
EOF

rate() { # function -> requests per second
  wrk -t4 -c32 -d"${SECONDS_LOAD}s" -s "$WORK/mala.lua" -H "apikey: $QUIRSOLA_REST_PUBLISHABLE_KEY" \
    "$QUIRSOLA_REST_URL/rest/v1/rpc/$1" > "$WORK/$1.txt"
  awk '/^Requests\/sec/ {print $2}' "$WORK/$1.txt"
}

# TLS to the local gateway: wrk does not verify certificates.
previa=$(rate quirsola_iniciar_sesion_previa)
antes=$(psql_owner -c "SELECT count(*) FROM bd_auditoria WHERE documento_ref = 'BENCH' AND (detalle_cambio LIKE 'Intento fallido%' OR accion = 'BLOQUEO POR INTENTOS')")
actual=$(rate quirsola_iniciar_sesion)
revisadas=$(psql_owner -c "SELECT count(*) FROM bd_auditoria WHERE documento_ref = 'BENCH' AND (detalle_cambio LIKE 'Intento fallido%' OR accion = 'BLOQUEO POR INTENTOS')")
revisadas=$((revisadas - antes))
psql_owner -c "DROP FUNCTION quirsola_iniciar_sesion_previa(text, text); NOTIFY pgrst, 'reload schema';" >/dev/null

# An unknown name next to a wrong password of a known one, one at a time, without locks in the way.
psql_owner -c "UPDATE quirsola_interno.ajustes_ingreso SET fallos_permitidos = 100; TRUNCATE quirsola_interno.intentos_ingreso" >/dev/null
mediana() { # user name prefix -> median seconds of 15 refusals
  for i in $(seq 15); do
    curl -s -o /dev/null -w '%{time_total}\n' --cacert "$QUIRSOLA_CA_FILE" -H "apikey: $QUIRSOLA_REST_PUBLISHABLE_KEY" \
      -H 'Content-Type: application/json' -d "{\"p_usuario\":\"$1$( [ "$1" = BENCH ] || echo "$i")\",\"p_clave\":\"mala\"}" \
      "$QUIRSOLA_REST_URL/rest/v1/rpc/quirsola_iniciar_sesion"
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
conocido=$(mediana BENCH)
desconocido=$(mediana NADIE)
psql_owner -c "UPDATE quirsola_interno.ajustes_ingreso SET fallos_permitidos = 5" >/dev/null

python3 - "$previa" "$actual" "$revisadas" "$SECONDS_LOAD" "$REF" "$conocido" "$desconocido" <<'EOF'
import sys
previa, actual, revisadas, segundos, ref = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
conocido, desconocido = float(sys.argv[6]), float(sys.argv[7])
tasa = revisadas / segundos
print(f"== claves equivocadas de un usuario, 32 clientes, {segundos:.0f} s, clave publicable sola")
print(f"previa ({ref}): {previa:8.1f} respuestas/s, {previa:8.1f} claves revisadas/s")
print(f"actual:         {actual:8.1f} respuestas/s, {tasa:8.2f} claves revisadas/s ({revisadas} en total)")
print(f"proporción de claves revisadas actual/previa: {tasa / previa:.4f}")
print(f"== una respuesta a la vez (mediana de 15): clave equivocada {conocido:.3f} s, usuario desconocido {desconocido:.3f} s, "
      f"proporción {desconocido / conocido:.2f}")
EOF
