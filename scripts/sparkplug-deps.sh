#!/usr/bin/env bash
# Puts the Sparkplug B tests' independent decoder, npm's sparkplug-payload, in
# tests/service/sparkplug/node_modules/.  The version is the exact one pinned
# in tests/service/sparkplug/package.json; no lock file is written (.npmrc
# beside it), so no registry address lands in the tree.  Does nothing when
# that version is already there, so repeated runs stay offline.
set -euo pipefail
cd "$(dirname "$0")/../tests/service/sparkplug"

want=$(sed -n 's/^ *"sparkplug-payload": *"\([0-9][0-9.]*\)".*/\1/p' package.json)
have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' node_modules/sparkplug-payload/package.json 2>/dev/null || true)
if [ -n "$want" ] && [ "$have" = "$want" ] && [ -f node_modules/sparkplug-payload/index.js ]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "sparkplug-deps: please install npm" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends npm
fi

npm install --no-package-lock --no-audit --no-fund --omit=dev
node -e 'require("sparkplug-payload").get("spBv1.0")'
echo "sparkplug-deps: sparkplug-payload $want in tests/service/sparkplug/node_modules/"
