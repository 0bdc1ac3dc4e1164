#!/usr/bin/env bash
# The operator panel on a built library: `quendal serve` with its web page,
# and the address to open in a browser.  In a terminal it serves until
# Ctrl-C (the PLC then stops and saves its retained values); run without one
# (CI, a cron job) it installs what the panel needs and prints the command
# that starts it.
#
#   scripts/panel.sh [LIB [PLC_ID]]     default build/Quendal.so 0A1B
#   QUENDAL_HTTP=127.0.0.1:9090 scripts/panel.sh    another address
set -euo pipefail
cd "$(dirname "$0")/.."

lib=${1:-build/Quendal.so}
id=${2:-0A1B}
listen=${QUENDAL_HTTP:-127.0.0.1:8080}
workdir=out/panel
cmd=(host/bin/quendal serve --lib "$lib" --period 1ms --plc-id "$id" --workdir "$workdir"
     --http "$listen")

# The service's libraries belong to the system interpreter.
need=()
for dep in aiohttp:python3-aiohttp prometheus_client:python3-prometheus-client; do
  /usr/bin/python3 -c "import ${dep%%:*}" 2>/dev/null || need+=("${dep#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "panel: please install ${need[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi
./scripts/web-deps.sh

if [ ! -t 0 ]; then
  echo "panel: to watch and force the PLC in a browser, run"
  echo "  ${cmd[*]}"
  echo "and open the http://.../?token=... address it prints."
  exit 0
fi

# A token of our own, so the address is known before the service prints it.
QUENDAL_TOKEN=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
export QUENDAL_TOKEN
host=${listen%:*} port=${listen##*:}
echo
if [ "$port" = 0 ]; then
  echo "panel: open the http://... address below in a browser once the service says ready"
else
  echo "panel: open http://${host:-127.0.0.1}:$port/?token=$QUENDAL_TOKEN in a browser"
  echo "panel: once the service says ready; Ctrl-C stops it"
fi
echo
exec "${cmd[@]}"
