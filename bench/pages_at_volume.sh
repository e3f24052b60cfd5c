#!/usr/bin/env bash
# The list pages at the firm's volume and at twice its order lines, against a throw-away local
# stack (HTTPS gateway), with the program of this build and, side by side, an older build of it:
#   bench/pages_at_volume.sh [path/to/older/quirsola-erp]
# Loads bench/pages_at_volume.sql (20,000 orders of 5 lines, 2,000 projects, 60,000 guide rows,
# 40,000 receptions, 10,000 payments) and measures; then bench/pages_at_volume_doble.sql (20,000
# more orders with their guides, receptions and payments: 200,000 order lines) and measures again,
# in the same run. At each size it prints for each list page and /api/ordenes-vigentes: the server
# time (median of 3 requests, one at a time, on loopback), the bytes, the rows (<tr> of a page,
# items of a JSON list), bytes per row and server time per row, the program's resident memory
# before and after the page's requests, and the ratio to one json_agg of the whole order table
# through psql, timed in the same run. Then each export and the backup: time, first byte, bytes and
# the resident memory before and after; and the resident memory a minute after the last of them. The
# catalogue alone is timed through /api/centros-costo with a search that matches nothing
# (cargarCatalogo and a filter over its rows), next to one json_agg of the same rows (projects and
# order lines, the columns it reads). The orders list's first byte (median of 5) is timed first.
# Then, in headless Chromium, the time until a click on the last row works and the renderer's peak
# memory for each list page, each beside a static page of its own rows in blocks
# (bench/pages_browser.mjs). At the end, a summary of both sizes: each list's ratio to its static
# page with each of its loads against the static load beside it, the renderer's peak memory, each
# page's server time per row at both sizes and their ratio,
# and the orders list's first byte at both sizes and their ratio.
# Without an older program only this build is measured. QUIRSOLA_BENCH_BROWSER=0 skips Chromium;
# QUIRSOLA_BENCH_BROWSER_RUNS=3 loads each page and its static page three times in turns.
# QUIRSOLA_BENCH_PAGINAS="module/guias module/almacen" measures only those pages (server and Chromium)
# and no export nor the backup.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
OLD_ERP="${1:-}"
WORK="$(mktemp -d /tmp/qz-volume-XXXXXX)"
# A stack of its own, removed at the end: the volume goes into an empty database every run. The
# cluster inside is run by the postgres OS user, which must be able to traverse the folder.
chmod 711 "$WORK"
export QUIRSOLA_VAR_DIR="$WORK/var"
OLD_PID=
cleanup() {
  if [ -n "$OLD_PID" ]; then kill "$OLD_PID" 2>/dev/null || true; wait "$OLD_PID" 2>/dev/null || true; fi
  scripts/run --stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "pages_at_volume: falló en la línea $LINENO" >&2' ERR
scripts/run --background >/dev/null
set -a; . "$QUIRSOLA_VAR_DIR/stack.env"; set +a

echo "cargando el volumen…"
psql "$QUIRSOLA_PG" -qAt -v ON_ERROR_STOP=1 -f bench/pages_at_volume.sql >/dev/null
for t in bd_control bd_proyectos bd_guias bd_almacen_movimientos bd_pagos; do
  printf '%s %s filas\n' "$t" "$(psql "$QUIRSOLA_PG" -qAt -c "SELECT count(*) FROM $t")"
done

. bench/comun.sh

declare -A BASE COOKIE
PROGRAMS=()
if [ -n "$OLD_ERP" ]; then
  arrancar_anterior "$OLD_ERP" "$WORK"
  BASE[anterior]="$BASE_ANTERIOR"
  PROGRAMS+=(anterior)
fi
BASE[nuevo]="$QUIRSOLA_URL"
PROGRAMS+=(nuevo)
declare -A PID
PID[nuevo]="$(tail -1 "$QUIRSOLA_VAR_DIR/pids")"  # the stack starts the program last
[ -n "$OLD_PID" ] && PID[anterior]="$OLD_PID"
rss() {  # program -> its resident memory in MB
  awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/${PID[$1]}/status" 2>/dev/null || echo -
}
for k in "${PROGRAMS[@]}"; do
  COOKIE[$k]="$(login "${BASE[$k]}")"
  [ -n "${COOKIE[$k]}" ] || { echo "no se pudo iniciar sesión en $k" >&2; exit 1; }
done

median3() { sort -g | sed -n 2p; }
psql_time() {  # SQL -> median wall time of 3 runs of psql printing the answer to /dev/null
  for _ in 1 2 3; do
    /usr/bin/time -f '%e' psql "$QUIRSOLA_PG" -qAt -c "$1" 2>&1 >/dev/null | tail -1
  done | median3
}

# The columns the cost-centre routes have cargarCatalogo read (kColumnasProyectos and
# kColumnasControlCatalogo of masterdata/catalogo.cpp).
CONTROL_COLS="$(python3 -c 'import re,sys; s=open("masterdata/catalogo.cpp").read(); m=re.search(r"kColumnasControlCatalogo =((?:\s*\"[^\"]*\")+);", s); print("".join(re.findall(r"\"([^\"]*)\"", m.group(1))))')"
PROY_COLS="id,cc,tipo_mercado,vendedor,ruc_dni,cliente,proyecto_hvac,soles,dolares,total_ventas,margen_inicial,margen_final,fecha_venta,fecha_creacion_cc,responsable"
AGG_ORDERS_SQL='SELECT json_agg(t) FROM bd_control t'
AGG_CATALOGUE_SQL="SELECT json_agg(t) FROM (SELECT $PROY_COLS FROM bd_proyectos) t; SELECT json_agg(t) FROM (SELECT $CONTROL_COLS FROM bd_control) t"
PAGES=(module/ordenes module/guias module/almacen module/tesoreria module/kardex module/ordenes/reporte
       module/proyectos api/ordenes-vigentes)
declare -A BYTES PERROW
# Every export of a list and the backup, measured after the pages at each size.
EXPORTS=(module/proyectos/export.csv module/ordenes/reporte.csv module/ordenes/reporte.xlsx module/kardex/export.csv
         "module/kardex/13.1.xlsx?year=2025" "module/kardex/libro.xlsx?year=2025" module/productos/export.xlsx
         admin/backup.zip)
# The lists timed in Chromium: the cost-centre page and the three longest lists, then the others.
BROWSER_PAGES=(/module/proyectos /module/ordenes /module/guias /module/almacen /module/tesoreria /module/kardex
               /module/ordenes/reporte)
if [ -n "${QUIRSOLA_BENCH_PAGINAS:-}" ]; then
  read -ra ELEGIDAS <<<"$QUIRSOLA_BENCH_PAGINAS"
  elegida() { local e; for e in "${ELEGIDAS[@]}"; do [ "${1#/}" = "${e#/}" ] && return 0; done; return 1; }
  TODAS=("${PAGES[@]}"); PAGES=(); for p in "${TODAS[@]}"; do elegida "$p" && PAGES+=("$p"); done
  TODAS=("${BROWSER_PAGES[@]}"); BROWSER_PAGES=(); for p in "${TODAS[@]}"; do elegida "$p" && BROWSER_PAGES+=("$p"); done
  EXPORTS=()
fi
ratio() { python3 -c "print(f'{float(\"$1\") / float(\"$2\"):.2f}')"; }
first_byte() {  # program path -> median first-byte time of 5 requests, one at a time
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{time_starttransfer}\n' --max-time 300 -H "Cookie: ${COOKIE[$1]}" "${BASE[$1]}$2"
  done | sort -g | sed -n 3p
}
measure() {  # program path -> "seconds status bytes rows"
  local k="$1" p="$2" times=() out code size
  for _ in 1 2 3; do
    out="$(curl -s -o "$WORK/body" -w '%{time_total} %{http_code} %{size_download}' --max-time 300 \
      -H "Cookie: ${COOKIE[$k]}" "${BASE[$k]}$p")"
    times+=("${out%% *}")
  done
  code="$(cut -d' ' -f2 <<<"$out")"
  size="$(cut -d' ' -f3 <<<"$out")"
  local rows
  rows="$(python3 - "$WORK/body" <<'PY'
import json, sys
data = open(sys.argv[1], 'rb').read()
try:
    doc = json.loads(data)
    print(len(doc.get('rows', [])) if isinstance(doc, dict) else len(doc))
except ValueError:
    print(data.count(b'<tr'))
PY
)"
  echo "$(printf '%s\n' "${times[@]}" | median3) $code $size $rows"
}

declare -A RATIO LOADS PEAK FIRST AGG
SIZES=()
# Every figure of one volume: measure_volume LINES
measure_volume() {
n="$1"
SIZES+=("$n")
echo
echo "=== $n líneas de orden ==="
# The orders list's first byte first, each size on a machine as rested as the other.
for k in "${PROGRAMS[@]}"; do
  FIRST[$k:$n]="$(first_byte "$k" module/ordenes)"
  echo "primer byte de /module/ordenes [$k]: ${FIRST[$k:$n]} s (mediana de 5)"
done
AGG_ORDERS="$(psql_time "$AGG_ORDERS_SQL")"
AGG[$n]="$AGG_ORDERS"
echo "json_agg de bd_control (psql, mediana de 3): ${AGG_ORDERS} s"
echo

printf '%-28s %-9s %7s %6s %12s %8s %8s %9s %9s %9s %10s\n' página programa 's' HTTP bytes filas bytes/fila \
  'µs/fila' 'MB antes' 'MB tras' 'x json_agg'
for p in "${PAGES[@]}"; do
  for k in "${PROGRAMS[@]}"; do
    before="$(rss "$k")"
    read -r t code size rows < <(measure "$k" "$p")
    BYTES[$k:$n:$p]="$size"
    perrow="$( [ "$rows" -gt 0 ] && echo $((size / rows)) || echo -)"
    usrow="$( [ "$rows" -gt 0 ] && python3 -c "print(f'{$t * 1e6 / $rows:.1f}')" || echo -)"
    PERROW[$k:$n:$p]="$usrow"
    printf '%-28s %-9s %7.2f %6s %12s %8s %8s %9s %9s %9s %10s\n' "/$p" "$k" "$t" "$code" "$size" "$rows" "$perrow" \
      "$usrow" "$before" "$(rss "$k")" "$(ratio "$t" "$AGG_ORDERS")"
  done
done
echo
echo "Exportaciones y respaldo (una petición cada una; primer byte y total en s, memoria residente del programa en MB):"
printf '%-44s %-9s %8s %8s %6s %12s %9s %9s\n' exportación programa 'primer' 's' HTTP bytes 'MB antes' 'MB tras'
for p in "${EXPORTS[@]}"; do
  for k in "${PROGRAMS[@]}"; do
    before="$(rss "$k")"
    read -r fb t code size < <(curl -s -o /dev/null -w '%{time_starttransfer} %{time_total} %{http_code} %{size_download}\n' \
      --max-time 900 -H "Cookie: ${COOKIE[$k]}" "${BASE[$k]}$p")
    printf '%-44s %-9s %8.2f %8.2f %6s %12s %9s %9s\n' "/$p" "$k" "$fb" "$t" "$code" "$size" "$before" "$(rss "$k")"
  done
done
if [ "${#EXPORTS[@]}" -gt 0 ]; then
  echo "memoria residente un minuto después, sin nada en curso:"
  sleep 60
  for k in "${PROGRAMS[@]}"; do echo "  [$k] $(rss "$k") MB"; done
fi
echo
echo "json_agg de bd_control de nuevo, tras las páginas: $(psql_time "$AGG_ORDERS_SQL") s"
AGG_CATALOGUE="$(psql_time "$AGG_CATALOGUE_SQL")"
echo "json_agg de las filas del catálogo (bd_proyectos + bd_control, sus columnas; mediana de 3): ${AGG_CATALOGUE} s"
for k in "${PROGRAMS[@]}"; do
  read -r t code _ _ < <(measure "$k" "api/centros-costo?q=ZZZZ-SIN-COINCIDENCIA")
  echo "cargarCatalogo (/api/centros-costo sin coincidencias) [$k]: ${t} s, HTTP $code, $(ratio "$t" "$AGG_CATALOGUE") x json_agg de las mismas filas"
done

if [ "${QUIRSOLA_BENCH_BROWSER:-1}" != 0 ]; then
  echo
  echo "Chromium hasta que un clic en la última fila funciona, y pico de memoria del renderizador,"
  echo "junto a una página estática de las mismas filas en bloques (bench/pages_browser.mjs):"
  echo "(razón navegador: lo mismo sin la espera del primer byte, que es el tiempo del servidor)"
  printf '%-20s %-9s %9s %9s %12s %12s %7s %13s %16s %16s\n' página programa 's' MB 's estática' 'MB estática' razón \
    's servidor' 'razón navegador' 'razón por carga'
  for k in "${PROGRAMS[@]}"; do
    while read -r p t mb _ ts mbs _ r _ srv _ rn _ loads; do
      printf '%-20s %-9s %9s %9s %12s %12s %7s %13s %16s %16s\n' "$p" "$k" "$t" "$mb" "$ts" "$mbs" "$r" "$srv" "$rn" "$loads"
      RATIO[$k:$n:$p]="$r"
      LOADS[$k:$n:$p]="$loads"
      PEAK[$k:$n:$p]="$mb"
    done < <(node bench/pages_browser.mjs "${BASE[$k]}" "${COOKIE[$k]}" "${BROWSER_PAGES[@]}")
  done
fi
}

for k in "${PROGRAMS[@]}"; do echo "memoria residente al empezar [$k]: $(rss "$k") MB"; done
measure_volume "$(psql "$QUIRSOLA_PG" -qAt -c 'SELECT count(*) FROM bd_control')"
echo
echo "cargando el doble de líneas de orden…"
psql "$QUIRSOLA_PG" -qAt -v ON_ERROR_STOP=1 -f bench/pages_at_volume_doble.sql >/dev/null
measure_volume "$(psql "$QUIRSOLA_PG" -qAt -c 'SELECT count(*) FROM bd_control')"

echo
echo "=== resumen: razón a la página estática y pico de memoria del renderizador (MB), por tamaño ==="
for k in "${PROGRAMS[@]}"; do
  if [ "${QUIRSOLA_BENCH_BROWSER:-1}" != 0 ]; then
    printf '%-24s %-9s' página programa
    for n in "${SIZES[@]}"; do printf ' %14s %16s %10s' "razón $n" "cargas $n" "MB $n"; done
    echo
    for p in "${BROWSER_PAGES[@]}"; do
      printf '%-24s %-9s' "$p" "$k"
      for n in "${SIZES[@]}"; do
        printf ' %14s %16s %10s' "${RATIO[$k:$n:$p]:--}" "${LOADS[$k:$n:$p]:--}" "${PEAK[$k:$n:$p]:--}"
      done
      echo
    done
  fi
  echo "tiempo del servidor por fila (µs) [$k]:"
  for p in "${PAGES[@]}"; do
    a="${PERROW[$k:${SIZES[0]}:$p]:--}" b="${PERROW[$k:${SIZES[1]}:$p]:--}"
    printf '  %-28s %10s con %s líneas %10s con %s líneas; razón %s\n' "/$p" "$a" "${SIZES[0]}" "$b" "${SIZES[1]}" \
      "$( [ "$a" != - ] && [ "$b" != - ] && ratio "$b" "$a" || echo -)"
  done
  echo "primer byte de /module/ordenes [$k]: ${FIRST[$k:${SIZES[0]}]} s con ${SIZES[0]} líneas," \
    "${FIRST[$k:${SIZES[1]}]} s con ${SIZES[1]} líneas; razón $(ratio "${FIRST[$k:${SIZES[1]}]}" "${FIRST[$k:${SIZES[0]}]}")"
done
echo "(json_agg de bd_control en psql en el mismo momento: ${AGG[${SIZES[0]}]} s y ${AGG[${SIZES[1]}]} s; razón" \
  "$(ratio "${AGG[${SIZES[1]}]}" "${AGG[${SIZES[0]}]}"))"
