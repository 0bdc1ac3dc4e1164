#!/usr/bin/env bash
# Puts the operator panel's one library, the uPlot chart, where the service
# serves it from: host/quendal/service/http/web/node_modules/uplot/dist/.  The
# version is the exact one pinned in web/package.json; no lock file is
# written (web/.npmrc), so no registry address lands in the tree.  Does
# nothing when that version is already there, so repeated runs stay offline.
set -euo pipefail
cd "$(dirname "$0")/../host/quendal/service/http/web"

want=$(sed -n 's/^ *"uplot": *"\([0-9][0-9.]*\)".*/\1/p' package.json)
have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' node_modules/uplot/package.json 2>/dev/null || true)
if [ -n "$want" ] && [ "$have" = "$want" ] && [ -f node_modules/uplot/dist/uPlot.iife.min.js ]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "web-deps: please install npm" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends npm
fi

npm install --no-package-lock --no-audit --no-fund --omit=dev
test -f node_modules/uplot/dist/uPlot.iife.min.js
echo "web-deps: uPlot $want in host/quendal/service/http/web/node_modules/uplot/dist/"
