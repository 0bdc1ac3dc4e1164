#!/usr/bin/env bash
# npm-deps.sh NAME DIR PACKAGE CHECK: puts the npm package PACKAGE, at the
# exact version DIR/package.json pins, into DIR/node_modules/, and checks
# that DIR/node_modules/CHECK is there.  No lock file is written (DIR/.npmrc),
# so no registry address lands in the tree.  Does nothing when that version
# is already there, so repeated runs stay offline.  Installs npm (and
# Node.js) with apt-get when missing and run as root; otherwise says which
# is missing.  NAME prefixes its messages.  Used by the *-deps.sh scripts.
set -euo pipefail
name=$1 dir=$2 package=$3 check=$4
cd "$dir"

want=$(sed -n "s/^ *\"$package\": *\"\([0-9][0-9.]*\)\".*/\1/p" package.json)
have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "node_modules/$package/package.json" 2>/dev/null || true)
if [ -n "$want" ] && [ "$have" = "$want" ] && [ -e "node_modules/$check" ]; then
  exit 0
fi

need=()
command -v npm >/dev/null 2>&1 || need+=(npm)
command -v nodejs >/dev/null 2>&1 || command -v node >/dev/null 2>&1 || need+=(nodejs)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "$name: please install ${need[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# Engine notices (node-opcua declares Node 22; it runs on Debian's 20, as
# the tests show) are left out of the output.
npm install --no-package-lock --no-audit --no-fund --omit=dev --loglevel=error
test -e "node_modules/$check"
echo "$name: $package $want in $dir/node_modules/"
