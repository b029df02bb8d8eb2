#!/usr/bin/env bash
# Builds everything in release form and runs the main job: the renderer puts a
# test signal through SOLKA and writes the result to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLKA_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
mkdir -p out
build/release/tools/render/solka-make-test-signal out/test-signal.wav 2>/dev/null || true
if [ -f out/test-signal.wav ]; then
  build/release/tools/render/solka-render --stage preamp out/test-signal.wav out/preamp.wav
  echo "wrote out/preamp.wav"
fi
