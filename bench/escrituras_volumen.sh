#!/usr/bin/env bash
# The saves, the send and the one-order look-ups on an empty database and at the firm's volume,
# side by side, through this build's program on two throw-away local stacks:
#   bench/escrituras_volumen.sh
# One stack stays empty; the other gets bench/pages_at_volume.sql and then
# pages_at_volume_doble.sql (200,000 order lines, 120,000 guide rows, 80,000 receptions, 20,000
# payments). bench/escrituras_volumen.mjs then runs on both, in strict turns, a 2-line order saved,
# its reception, a payment, a guide of part of it registered and sent, /api/orden-info and
# /api/ordenes-vigentes, on a cost centre and products the volume never touched, and prints each
# median (PARES pairs, 8 by default), each ratio, and 8 clients (CLIENTES) saving orders at once on
# each stack: orders per second, mean and longest save.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
WORK="$(mktemp -d /tmp/qz-escrituras-XXXXXX)"
# The clusters inside are run by the postgres OS user, which must be able to traverse the folder.
chmod 711 "$WORK"
cleanup() {
  for k in vacia volumen; do QUIRSOLA_VAR_DIR="$WORK/$k" scripts/run --stop >/dev/null 2>&1 || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "escrituras_volumen: falló en la línea $LINENO" >&2' ERR

for k in vacia volumen; do
  QUIRSOLA_VAR_DIR="$WORK/$k" scripts/run --background >/dev/null
done
echo "cargando el volumen…"
PG_VOLUMEN="$(set -a; . "$WORK/volumen/stack.env"; echo "$QUIRSOLA_PG")"
psql "$PG_VOLUMEN" -qAt -v ON_ERROR_STOP=1 -f bench/pages_at_volume.sql >/dev/null
psql "$PG_VOLUMEN" -qAt -v ON_ERROR_STOP=1 -f bench/pages_at_volume_doble.sql >/dev/null
for t in bd_control bd_proyectos bd_guias bd_almacen_movimientos bd_pagos; do
  printf '%s %s filas\n' "$t" "$(psql "$PG_VOLUMEN" -qAt -c "SELECT count(*) FROM $t")"
done
# The empty database analysed too, as the volume's is: both plan on statistics.
psql "$(set -a; . "$WORK/vacia/stack.env"; echo "$QUIRSOLA_PG")" -qAt -c 'VACUUM (ANALYZE)' >/dev/null

node bench/escrituras_volumen.mjs "$WORK/vacia/stack.env" "$WORK/volumen/stack.env"
