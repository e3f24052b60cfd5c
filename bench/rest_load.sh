#!/usr/bin/env bash
# Load on two JSON interfaces that read the hosted database, against a fresh local stack (HTTPS
# gateway), with the program of this build and, side by side, an older build of it:
#   bench/rest_load.sh [path/to/older/quirsola-erp] [seconds]
# Fills 3,000 products and 2,000 order lines, then runs wrk (32 connections) on
# /api/productos?q=… and /api/ordenes-vigentes of each program in turns, and prints requests per
# second, non-2xx answers and the ratio new/old, and the median time of /module/proyectos.
# Without an older program only this build is measured.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OLD_ERP="${1:-}"
SECONDS_LOAD="${2:-20}"
export QUIRSOLA_VAR_DIR="${QUIRSOLA_VAR_DIR:-$ROOT/var-bench}"
WORK="$(mktemp -d /tmp/qz-restload-XXXXXX)"
OLD_PID=
cleanup() {
  [ -n "$OLD_PID" ] && kill "$OLD_PID" 2>/dev/null && wait "$OLD_PID" 2>/dev/null || true
  scripts/run --stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
scripts/run --background >/dev/null
set -a; . "$QUIRSOLA_VAR_DIR/stack.env"; set +a

psql "$QUIRSOLA_PG" -qAt >/dev/null <<'SQL'
INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, proveedor, um, modelo_medida)
SELECT 'PRODUCTO', 'PRD' || lpad(i::text, 6, '0'), 'TUBO DE COBRE ' || i, 'PROVEEDOR ' || (i % 50), 'NIU', 'MEDIDA ' || (i % 7)
FROM generate_series(1, 3000) i;
INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion, um,
  cant_pedida, moneda, total_con_igv, estado_pago, tipo_orden)
SELECT g % 5 + 1, 'OC-2025-' || lpad((g / 5)::text, 5, '0'), '15/03/2025', '20100000001', 'PROVEEDOR ' || (g % 40),
  'PROYECTO ' || (g % 300), '5' || lpad((g % 300 + 1)::text, 5, '0') || '-AB-2025', 'PRD' || lpad((g % 900)::text, 6, '0'),
  'DESCRIPCION ' || g, 'NIU', 10, 'SOLES', 1180, 'PENDIENTE', 'OC'
FROM generate_series(0, 1999) g;
SQL

. bench/comun.sh

declare -A BASE COOKIE
BASE[nuevo]="$QUIRSOLA_URL"
if [ -n "$OLD_ERP" ]; then
  arrancar_anterior "$OLD_ERP" "$WORK"
  BASE[anterior]="$BASE_ANTERIOR"
fi
for k in "${!BASE[@]}"; do
  COOKIE[$k]="$(login "${BASE[$k]}")"
  [ -n "${COOKIE[$k]}" ] || { echo "no se pudo iniciar sesión en $k" >&2; exit 1; }
done

declare -A RPS
for path in "api/productos?q=TUBO+DE+COBRE+12" "api/ordenes-vigentes"; do
  for k in $( [ -n "$OLD_ERP" ] && echo anterior ) nuevo; do
    out="$(wrk -t4 -c32 -d"${SECONDS_LOAD}s" --timeout 60s -H "Cookie: ${COOKIE[$k]}" "${BASE[$k]}$path")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    bad="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
    errs="$(awk '/Socket errors/ {print $0}' <<<"$out")"
    RPS[$k:$path]="$rps"
    echo "/$path [$k]: ${rps} pedidos/s, no 2xx: ${bad:-0}${errs:+, $errs}"
  done
  if [ -n "$OLD_ERP" ]; then
    python3 -c "a, n = float('${RPS[anterior:$path]}'), float('${RPS[nuevo:$path]}'); print(f'/$path: nuevo / anterior = {n / a:.1f}x' if a else '/$path: el anterior no completó ningún pedido')"
  fi
done

# The cost-centre page over the historic dataset: median of 5 loads, one at a time.
for k in $( [ -n "$OLD_ERP" ] && echo anterior ) nuevo; do
  t="$(for _ in 1 2 3 4 5; do curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: ${COOKIE[$k]}" "${BASE[$k]}module/proyectos"; done | sort -n | sed -n 3p)"
  echo "/module/proyectos [$k]: mediana ${t} s"
done
