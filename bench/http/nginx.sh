# Sourced by the side-by-side runs: nginx (installed when missing), a work folder
# $WORK with www/static, removed at exit with whatever was started, and
# start_nginx PORT, which serves $WORK/www with $THREADS workers (a file's gzip
# copy beside it goes to clients that accept gzip).
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  apt-get install -y nginx-light >/dev/null 2>&1 || { apt-get update >/dev/null; apt-get install -y nginx-light >/dev/null; }
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d)
chmod 755 "$WORK"
mkdir -p "$WORK/www/static" "$WORK/logs"
OUR_PID=""
NGINX_STARTED=""
cleanup() {
  [ -n "$OUR_PID" ] && kill "$OUR_PID" 2>/dev/null && wait "$OUR_PID" 2>/dev/null || true
  [ -n "$NGINX_STARTED" ] && "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -s stop 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_nginx() {
  cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$1;
    root $WORK/www;
    gzip_static on;
    location /static/ { add_header Cache-Control "public, max-age=2592000"; }
  }
}
CONF
  "$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
  NGINX_STARTED=1
}
