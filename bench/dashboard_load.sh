#!/usr/bin/env bash
# Load on the signed-in dashboard and on sign-in, against a fresh local stack.
#   bench/dashboard_load.sh [seconds]
# Prints requests per second and errors for /dashboard (32 connections, wrk), and the median
# sign-in time with 8 concurrent clients next to the time of one password hash, so the share
# of the hash cost is visible.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
SECONDS_LOAD="${1:-20}"
export QUIRSOLA_VAR_DIR="${QUIRSOLA_VAR_DIR:-$ROOT/var-bench}"
trap 'scripts/run --stop >/dev/null 2>&1 || true' EXIT
scripts/run --background >/dev/null
set -a; . "$QUIRSOLA_VAR_DIR/stack.env"; set +a

. bench/comun.sh
COOKIE="$(login "$QUIRSOLA_URL")"
[ -n "$COOKIE" ] || { echo "no se pudo iniciar sesión" >&2; exit 1; }

echo "== /dashboard, 32 conexiones, ${SECONDS_LOAD} s (wrk)"
wrk -t4 -c32 -d"${SECONDS_LOAD}s" -H "Cookie: $COOKIE" "${QUIRSOLA_URL}dashboard" | tee /tmp/qz-wrk.txt
grep -q 'Non-2xx' /tmp/qz-wrk.txt && echo "ERRORES: hubo respuestas no 2xx" || echo "errores: 0 respuestas no 2xx"

echo "== /api/login, 8 clientes concurrentes, 64 ingresos"
seq 64 | xargs -P8 -I{} curl -s -o /dev/null -w '%{time_total}\n' -X POST -H 'Content-Type: application/json' \
  -d "{\"User\":\"$QUIRSOLA_ADMIN_USER\",\"Pass\":\"$QUIRSOLA_ADMIN_PASSWORD\"}" "${QUIRSOLA_URL}api/login" | sort -n > /tmp/qz-login.txt
median=$(awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' /tmp/qz-login.txt)
hash=$(python3 -c 'import hashlib,time,os; s=os.urandom(16); t=time.perf_counter(); hashlib.pbkdf2_hmac("sha256", b"x", s, 600000); print(f"{time.perf_counter()-t:.3f}")')
echo "mediana de ingreso: ${median} s; un hash PBKDF2-SHA256 de 600000 iteraciones: ${hash} s"
python3 -c "print(f'proporción hash/ingreso (8 concurrentes): {float(\"$hash\")/float(\"$median\"):.2f}')"
