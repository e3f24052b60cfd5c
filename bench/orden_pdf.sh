#!/usr/bin/env bash
# An order's PDF, its print page and its workbook against a throw-away local stack, and the PDF's
# time split into the browser's start and the document:
#   bench/orden_pdf.sh [repetitions]
# Loads one order of one line and prints the median of the repetitions (5 unless given), each
# taken in turns so the machine's load weighs on all alike, of:
#   - /module/ordenes/export.pdf (the whole request: the page made, one attempt of the headless
#     browser, the PDF checked), /module/ordenes/imprimir and /module/ordenes/export.xlsx;
#   - the browser's start: the same browser with the program's arguments printing an empty page;
#   - the browser with the order's own page (the print page, saved to a file as the program does):
#     start and document; the document alone is the difference.
# Each figure beside the 22-second bound of one attempt.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
REPS="${1:-5}"
WORK="$(mktemp -d /tmp/qz-pdf-XXXXXX)"
chmod 711 "$WORK"
export QUIRSOLA_VAR_DIR="$WORK/var"
cleanup() {
  scripts/run --stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "orden_pdf: falló en la línea $LINENO" >&2' ERR
scripts/run --background >/dev/null
set -a; . "$QUIRSOLA_VAR_DIR/stack.env"; set +a
. bench/comun.sh

NRO=OC-2026-00001
psql "$QUIRSOLA_PG" -qAt -v ON_ERROR_STOP=1 >/dev/null <<SQL
INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion, um,
  cant_pedida, cant_despachada, saldo_pendiente_despacho, moneda, valor_unitario, total_con_igv, estado_pago,
  tipo_orden, cond_pago, lugar_entrega, contacto, responsable, solicitante)
VALUES (1, '$NRO', '15/03/2026', '20100000001', 'PROVEEDOR S.A.C.', 'PROYECTO', '500001-AB-2026', 'PRD000001',
  'VALVULA DE BOLA 1"', 'NIU', 2, 0, 2, 'SOLES', 50, 118, 'PENDIENTE', 'OC', 'CREDITO 30 DIAS', 'ALMACEN LIMA',
  'CONTACTO', 'RESPONSABLE', 'SOLICITANTE');
SQL
COOKIE="$(login "$QUIRSOLA_URL")"
[ -n "$COOKIE" ] || { echo "no se pudo iniciar sesión" >&2; exit 1; }

BROWSER="$(command -v chromium || command -v chromium-browser || command -v google-chrome)"
# The program's own arguments for an attempt (orders/documento_pdf.cpp, argumentosNavegador).
ARGS=(--headless=new --disable-gpu --no-first-run --no-default-browser-check --disable-extensions
      --disable-background-networking --disable-component-update --disable-sync --metrics-recording-only
      --no-pdf-header-footer)
[ "$(id -u)" -eq 0 ] && ARGS+=(--no-sandbox)
curl -s -o "$WORK/orden.html" -H "Cookie: $COOKIE" "${QUIRSOLA_URL}module/ordenes/imprimir?nro=$NRO"
printf '<!doctype html><title></title>' >"$WORK/vacia.html"

secs() { python3 -c "import sys; print(f'{float(sys.argv[1]):.2f}')" "$1"; }
now() { date +%s.%N; }
print_once() {  # page file -> seconds of one attempt of the browser printing it, with a fresh profile
  local profile pdf t0 t1
  profile="$(mktemp -d "$WORK/perfil-XXXXXX")"
  pdf="$profile/salida.pdf"
  t0="$(now)"
  "$BROWSER" "${ARGS[@]}" --user-data-dir="$profile" --print-to-pdf="$pdf" "file://$1" >/dev/null 2>&1 || true
  t1="$(now)"
  head -c 5 "$pdf" 2>/dev/null | grep -q '%PDF-' || { echo "el navegador no escribió el PDF de $1" >&2; exit 1; }
  rm -rf "$profile"
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
}
request() {  # path -> seconds of one request, failing unless 200
  local out
  out="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 120 -H "Cookie: $COOKIE" "${QUIRSOLA_URL}$1")"
  [ "${out%% *}" = 200 ] || { echo "$1: HTTP ${out%% *}" >&2; exit 1; }
  echo "${out#* }"
}
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

declare -A T
for _ in $(seq 1 "$REPS"); do
  T[pdf]+="$(request "module/ordenes/export.pdf?nro=$NRO") "
  T[imprimir]+="$(request "module/ordenes/imprimir?nro=$NRO") "
  T[xlsx]+="$(request "module/ordenes/export.xlsx?nro=$NRO") "
  T[arranque]+="$(print_once "$WORK/vacia.html") "
  T[documento]+="$(print_once "$WORK/orden.html") "
done
m() { tr ' ' '\n' <<<"${T[$1]}" | grep . | median; }
PDF="$(m pdf)" START="$(m arranque)" DOC="$(m documento)"
echo "PDF de una orden de una línea ($REPS veces, medianas; un intento del navegador tiene 22 s):"
printf '  %-58s %7s s\n' "/module/ordenes/export.pdf (pedido entero)" "$(secs "$PDF")"
printf '  %-58s %7s s\n' "/module/ordenes/imprimir" "$(secs "$(m imprimir)")"
printf '  %-58s %7s s\n' "/module/ordenes/export.xlsx" "$(secs "$(m xlsx)")"
printf '  %-58s %7s s\n' "navegador: arranque (página vacía, los mismos argumentos)" "$(secs "$START")"
printf '  %-58s %7s s\n' "navegador: la página de la orden (arranque + documento)" "$(secs "$DOC")"
printf '  %-58s %7s s\n' "documento solo (diferencia)" "$(secs "$(python3 -c "print($DOC - $START)")")"
printf '  %-58s %7s s\n' "resto del pedido (página, carpeta, comprobación del PDF)" "$(secs "$(python3 -c "print($PDF - $DOC)")")"
