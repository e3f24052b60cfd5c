# Shared by the benchmark scripts (sourced, after the stack's stack.env is loaded): the sign-in and
# the older program started beside this one.

login() {  # base address -> session cookie of the first administrator
  curl -s -o /dev/null -D - -X POST -H 'Content-Type: application/json' \
    -d "{\"User\":\"$QUIRSOLA_ADMIN_USER\",\"Pass\":\"$QUIRSOLA_ADMIN_PASSWORD\"}" "${1}api/login" |
    grep -i '^set-cookie:' | sed 's/^[Ss]et-[Cc]ookie: //; s/;.*//' | head -1
}

# Starts an older build against the same stack, with its local data folder under the work folder:
#   arrancar_anterior PROGRAM WORK
# Leaves its process in OLD_PID (for the caller's clean-up) and its address in BASE_ANTERIOR.
arrancar_anterior() {
  mkdir -p "$2/appdata"
  env LOCALAPPDATA="$2/appdata" QUIRSOLA_BROWSER=none "$1" >"$2/old.out" 2>"$2/old.log" &
  OLD_PID=$!
  BASE_ANTERIOR=
  for _ in $(seq 1 100); do
    BASE_ANTERIOR="$(grep -o 'http://127.0.0.1:[0-9]*/' "$2/old.out" 2>/dev/null | head -1 || true)"
    [ -n "$BASE_ANTERIOR" ] && return 0
    sleep 0.1
  done
  echo "el programa anterior no arrancó" >&2
  exit 1
}
