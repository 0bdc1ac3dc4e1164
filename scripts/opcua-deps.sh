#!/usr/bin/env bash
# Puts the OPC UA front-end's one library, node-opcua, where the service runs
# it from: host/quendal/service/opcua/node/node_modules/.  The version is the
# exact one pinned in opcua/node/package.json; no lock file is written
# (opcua/node/.npmrc), so no registry address lands in the tree.  Does
# nothing when that version is already there, so repeated runs stay offline.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/npm-deps.sh" opcua-deps "$root/host/quendal/service/opcua/node" node-opcua node-opcua/package.json
