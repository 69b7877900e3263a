#!/usr/bin/env bash
# Static files through the whole program: the real orvalo on a temporary data
# directory against nginx serving the same bytes, for a small asset and the
# large style sheet, each identity and gzip-encoded. Prints each rate and the
# ratio. Stops what it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${BUILD:-build-bench}
SECONDS_EACH=${SECONDS_EACH:-5}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
OUR_PORT=${OUR_PORT:-18733}
NGINX_PORT=${NGINX_PORT:-18734}

. bench/http/nginx.sh

# NO_BUILD=1 takes the program as it is in $BUILD.
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target orvalo >/dev/null
fi

# The program: a data directory of its own and a stand-in for the game's server.
mkdir -p "$WORK/run/server" "$WORK/www/static/css"
echo exe > "$WORK/run/server/AssettoCorsaEVOServer.exe"
cat > "$WORK/run/config.yml" <<CONF
http:
  hostname: 127.0.0.1:$OUR_PORT
  session_key: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  base_url: http://127.0.0.1:$OUR_PORT
game:
  install_path: server
store:
  path: data
accounts:
  initial_admin_password: bench-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
monitoring:
  disabled: true
CONF
(cd "$WORK/run" && exec "$ROOT/$BUILD/cmd/orvalo/orvalo" -config config.yml -log orvalo.log >"$WORK/run/out.txt" 2>&1) &
OUR_PID=$!
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$OUR_PORT/static/favicon.ico" 2>/dev/null && break
  sleep 0.1
done

# nginx serves the very bytes the program sends, the gzip copies beside them.
SMALL=/static/favicon.ico
LARGE=/static/css/omnigrid.css
for f in "$SMALL" "$LARGE"; do
  curl -fsS "http://127.0.0.1:$OUR_PORT$f" -o "$WORK/www$f"
  curl -fsS -H "Accept-Encoding: gzip" "http://127.0.0.1:$OUR_PORT$f" -o "$WORK/www$f.gz"
done

start_nginx "$NGINX_PORT"
sleep 0.5

rate() {
  local url=$1
  shift
  wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_EACH}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}
printf "%-28s %12s %12s %7s\n" "file" "orvalo/s" "nginx/s" "ratio"
for f in "$SMALL" "$LARGE"; do
  for enc in identity gzip; do
    ours=$(rate "http://127.0.0.1:$OUR_PORT$f" -H "Accept-Encoding: $enc")
    theirs=$(rate "http://127.0.0.1:$NGINX_PORT$f" -H "Accept-Encoding: $enc")
    printf "%-28s %12s %12s" "$f $enc" "$ours" "$theirs"
    awk -v a="$ours" -v b="$theirs" 'BEGIN { printf " %7.2f\n", a / b }'
  done
done
echo "(target: ratio >= 0.80 in every row)"
echo "orvalo resident memory after load: $(($(ps -o rss= -p "$OUR_PID" | tr -d ' ') / 1024)) MB"
