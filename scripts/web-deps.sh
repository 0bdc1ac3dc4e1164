#!/usr/bin/env bash
# Puts the operator panel's one library, the uPlot chart, where the service
# serves it from: host/quendal/service/http/web/node_modules/uplot/dist/.  The
# version is the exact one pinned in web/package.json; no lock file is
# written (web/.npmrc), so no registry address lands in the tree.  Does
# nothing when that version is already there, so repeated runs stay offline.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/npm-deps.sh" web-deps "$root/host/quendal/service/http/web" uplot uplot/dist/uPlot.iife.min.js
