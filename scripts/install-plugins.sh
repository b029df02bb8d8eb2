#!/usr/bin/env bash
# Copies the built plug-ins into the user's plug-in folders, where Linux hosts
# look for them: solka.clap into ~/.clap, the SOLKA.vst3 bundle into ~/.vst3.
# Usage: scripts/install-plugins.sh [build-dir]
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

bundle="$(find "$build" -name SOLKA.vst3 -type d -print -quit 2>/dev/null || true)"
if [ -z "$bundle" ] || [ ! -f "$bundle/Contents/x86_64-linux/SOLKA.so" ]; then
  echo "no SOLKA.vst3 bundle under $build: build it first (cmake --build $build)" >&2
  exit 1
fi
vst3_dest="${VST3_USER_DIR:-$HOME/.vst3}"
mkdir -p "$vst3_dest"
# The whole bundle is copied aside, then put in place in one rename; an older
# bundle is moved out of the way first and removed afterwards.
rm -rf "$vst3_dest/.SOLKA.vst3.tmp" "$vst3_dest/.SOLKA.vst3.old"
cp -R "$bundle" "$vst3_dest/.SOLKA.vst3.tmp"
if [ -e "$vst3_dest/SOLKA.vst3" ]; then mv "$vst3_dest/SOLKA.vst3" "$vst3_dest/.SOLKA.vst3.old"; fi
mv "$vst3_dest/.SOLKA.vst3.tmp" "$vst3_dest/SOLKA.vst3"
rm -rf "$vst3_dest/.SOLKA.vst3.old"
echo "installed $vst3_dest/SOLKA.vst3"
