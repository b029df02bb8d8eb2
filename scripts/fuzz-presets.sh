#!/usr/bin/env bash
# Builds the read_preset fuzz target with clang (libFuzzer + AddressSanitizer +
# UBSan), apart from the gcc build, and runs it for a short time on the corpus.
# Usage: scripts/fuzz-presets.sh [seconds]   (default 20)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
out="$root/build/fuzz-presets"
cxx="${CXX_FUZZ:-$(command -v clang++ || command -v clang++-14)}"
mkdir -p "$out/corpus" "$out/generated"
cmake -DUNICODE_DIR=/usr/share/unicode -DOUT="$out/generated/lower_case_table.inc" \
  -P "$root/cmake/GenerateLowerCase.cmake"

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$out/generated" \
  "$root/src/editor/presets/fuzz/read_preset_fuzz.cpp" \
  "$root/src/editor/presets/presets.cpp" \
  "$root/src/editor/presets/unicode.cpp" \
  "$root/src/engine/params.cpp" \
  "$root/src/engine/saved_state.cpp" \
  -o "$out/read_preset_fuzz"

# New inputs go to the build tree; the checked-in seed corpus is only read.
"$out/read_preset_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" "$root/src/editor/presets/fuzz/corpus"
