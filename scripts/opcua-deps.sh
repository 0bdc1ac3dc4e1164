#!/usr/bin/env bash
# Puts the OPC UA front-end's one library, node-opcua, where the service runs
# it from: host/quendal/service/opcua/node/node_modules/.  The version is the
# exact one pinned in opcua/node/package.json; no lock file is written
# (opcua/node/.npmrc), so no registry address lands in the tree.  Does
# nothing when that version is already there, so repeated runs stay offline.
set -euo pipefail
cd "$(dirname "$0")/../host/quendal/service/opcua/node"

want=$(sed -n 's/^ *"node-opcua": *"\([0-9][0-9.]*\)".*/\1/p' package.json)
have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' node_modules/node-opcua/package.json 2>/dev/null || true)
if [ -n "$want" ] && [ "$have" = "$want" ]; then
  exit 0
fi

need=()
command -v npm >/dev/null 2>&1 || need+=(npm)
command -v nodejs >/dev/null 2>&1 || command -v node >/dev/null 2>&1 || need+=(nodejs)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "opcua-deps: please install ${need[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# node-opcua declares Node 22 as its engine; it runs on Debian's Node 20 (the
# tests show it), so the engine notices are left out of the output.
npm install --no-package-lock --no-audit --no-fund --omit=dev --loglevel=error
test -f node_modules/node-opcua/package.json
echo "opcua-deps: node-opcua $want in host/quendal/service/opcua/node/node_modules/"
