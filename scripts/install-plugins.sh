#!/usr/bin/env bash
# Copies the built SOLKA.clap (the loader with its four engine builds) into
# the user's CLAP folder (~/.clap), where Linux hosts look for plug-ins.
# Usage: scripts/install-plugins.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
src="$build/src/loader/SOLKA.clap"
if [ ! -f "$src" ]; then
  echo "no SOLKA.clap under $build/src/loader: build it first (cmake --build $build)" >&2
  exit 1
fi
dest="${CLAP_USER_DIR:-$HOME/.clap}"
mkdir -p "$dest"
# Through a temporary name, so a host scanning the folder never loads half a file.
cp "$src" "$dest/.SOLKA.clap.tmp"
mv -f "$dest/.SOLKA.clap.tmp" "$dest/SOLKA.clap"
# The single-build file of earlier versions would list the plug-in twice.
rm -f "$dest/solka.clap"
echo "installed $dest/SOLKA.clap"
