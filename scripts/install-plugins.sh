#!/usr/bin/env bash
# Copies the built plug-ins into the user's plug-in folders, where Linux hosts
# look for them: SOLKA.clap (the loader with its four engine builds) into
# ~/.clap, the SOLKA.vst3 bundle into ~/.vst3.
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
