#!/bin/sh
# Runs a Windows test program (the rest of the command line, "wine test.exe") while the Linux
# development service listens on free loopback ports: Wine programs share the host's loopback, so
# the Windows client reaches it there. The test learns where through the environment:
#   ZAVRIN_DEV_SERVICE_PORT, ZAVRIN_DEV_SERVICE_ADMIN_PORT  HTTPS and admin ports
#   ZAVRIN_DEV_SERVICE_CA                                   the CA that issued its certificate
#   ZAVRIN_DEV_SERVICE_UNAVAILABLE                          why there is none (the test skips)
# Usage: with_dev_service.sh SERVICE_BINARY CERT_DIR COMMAND...
set -u
service=$1
certs=$2
shift 2

if [ ! -x "$service" ]; then
    ZAVRIN_DEV_SERVICE_UNAVAILABLE="no Linux development service at $service (build the dev preset's dev_service target, or set ZAVRIN_LINUX_DEV_SERVICE)"
    export ZAVRIN_DEV_SERVICE_UNAVAILABLE
    exec "$@"
fi

lines=$(mktemp)
pid=
stop() {
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -f "$lines"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

"$service" --cert "$certs/server.pem" --key "$certs/server-key.pem" >"$lines" 2>&1 &
pid=$!

# The service prints its two listening lines as soon as both ports are bound.
port=
admin=
tries=0
while [ "$tries" -lt 200 ]; do
    port=$(sed -n 's|^listening on https://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$lines")
    admin=$(sed -n 's|^admin on http://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$lines")
    if [ -n "$port" ] && [ -n "$admin" ]; then
        break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "the development service ended before it listened:" >&2
        cat "$lines" >&2
        pid=
        exit 1
    fi
    sleep 0.05
    tries=$((tries + 1))
done
if [ -z "$port" ] || [ -z "$admin" ]; then
    echo "the development service did not listen within ten seconds:" >&2
    cat "$lines" >&2
    exit 1
fi

ZAVRIN_DEV_SERVICE_PORT=$port
ZAVRIN_DEV_SERVICE_ADMIN_PORT=$admin
ZAVRIN_DEV_SERVICE_CA=$certs/ca.pem
export ZAVRIN_DEV_SERVICE_PORT ZAVRIN_DEV_SERVICE_ADMIN_PORT ZAVRIN_DEV_SERVICE_CA
"$@"
status=$?
if [ "$status" -ne 0 ]; then
    echo "--- the development service printed:" >&2
    cat "$lines" >&2
fi
exit "$status"
