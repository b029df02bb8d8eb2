#!/usr/bin/env bash
# Builds everything in release form, installs the CLAP plug-in (the loader with
# its four engine builds) into ~/.clap and the VST3 bundle into ~/.vst3,
# cross-builds the Windows files, and runs the main job: a test programme
# through the whole effect, written to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLKA_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bash scripts/install-plugins.sh build/release
cmake -S . -B build/windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLKA_BUILD_TESTS=OFF \
  -DSOLKA_BUILD_TOOLS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build/windows-release -j "$(nproc)"
for f in build/windows-release/src/loader/SOLKA.clap build/windows-release/src/vst3/*.vst3; do
  if [ -e "$f" ]; then echo "Windows plug-in file: $(pwd)/$f"; fi
done
mkdir -p out
render=build/release/tools/render
"$render/solka-test-signal" out/test-signal.wav
"$render/solka-render" out/test-signal.wav out/solka.wav
echo "wrote out/solka.wav (the test programme through SOLKA at its defaults)"
