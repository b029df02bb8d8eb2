#!/usr/bin/env bash
# Copies the built solka.clap into the user's CLAP folder (~/.clap), where
# Linux hosts look for plug-ins. Usage: scripts/install-plugins.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
src="$(find "$build" -name solka.clap -type f -print -quit 2>/dev/null || true)"
if [ -z "$src" ]; then
  echo "no solka.clap under $build: build it first (cmake --build $build)" >&2
  exit 1
fi
dest="${CLAP_USER_DIR:-$HOME/.clap}"
mkdir -p "$dest"
# Through a temporary name, so a host scanning the folder never loads half a file.
cp "$src" "$dest/.solka.clap.tmp"
mv -f "$dest/.solka.clap.tmp" "$dest/solka.clap"
echo "installed $dest/solka.clap"
