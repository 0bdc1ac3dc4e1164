#!/usr/bin/env bash
# Puts the Sparkplug B tests' independent decoder, npm's sparkplug-payload, in
# tests/service/sparkplug/node_modules/.  The version is the exact one pinned
# in tests/service/sparkplug/package.json; no lock file is written (.npmrc
# beside it), so no registry address lands in the tree.  Does nothing when
# that version is already there, so repeated runs stay offline.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/npm-deps.sh" sparkplug-deps "$root/tests/service/sparkplug" sparkplug-payload sparkplug-payload/index.js
