#!/usr/bin/env bash
# Serves one small static asset from our server and from nginx side by side on
# loopback ports, runs wrk against each and prints both, with the idle resident
# memory of our server. Stops what it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
SECONDS_EACH=${SECONDS_EACH:-5}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
OUR_PORT=${OUR_PORT:-18731}
NGINX_PORT=${NGINX_PORT:-18732}

. bench/http/nginx.sh

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target orvalo_http_static_server >/dev/null

# About 2 KB of style sheet.
for i in $(seq 1 40); do echo ".c$i{margin:${i}px;padding:0 ${i}px}" ; done > "$WORK/www/static/app.css"

"$BUILD/bench/http/orvalo_http_static_server" "$OUR_PORT" "$WORK/www/static/app.css" "$THREADS" >/dev/null 2>&1 &
OUR_PID=$!

start_nginx "$NGINX_PORT"
sleep 1

curl -fsS "http://127.0.0.1:$OUR_PORT/static/app.css" -o /dev/null
curl -fsS "http://127.0.0.1:$NGINX_PORT/static/app.css" -o /dev/null
RSS_KB=$(ps -o rss= -p "$OUR_PID" | tr -d ' ')

rate() { wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_EACH}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
OURS=$(rate "http://127.0.0.1:$OUR_PORT/static/app.css")
THEIRS=$(rate "http://127.0.0.1:$NGINX_PORT/static/app.css")
RSS_AFTER_KB=$(ps -o rss= -p "$OUR_PID" | tr -d ' ')

echo "orvalo: $OURS requests/s"
echo "nginx:  $THEIRS requests/s"
awk -v a="$OURS" -v b="$THEIRS" 'BEGIN { printf "ratio:  %.2f (target >= 0.50)\n", a / b }'
echo "orvalo idle resident memory: $((RSS_KB / 1024)) MB (target < 30 MB); after load: $((RSS_AFTER_KB / 1024)) MB"
