#!/usr/bin/env bash
# Builds one libFuzzer target with clang (libFuzzer + AddressSanitizer + UBSan),
# apart from the gcc build, and runs it for a short time on its corpus.
# Usage: scripts/fuzz-target.sh NAME SECONDS SEED_CORPUS [LIBFUZZER_OPTIONS...] -- SOURCES...
# Sources are relative to the checkout; the target lands in build/fuzz-NAME/.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name="$1" seconds="$2" seeds="$root/$3"
shift 3
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
shift
sources=()
for s in "$@"; do sources+=("$root/$s"); done
out="$root/build/fuzz-$name"
cxx="${CXX_FUZZ:-$(command -v clang++ || command -v clang++-14)}"
mkdir -p "$out/corpus" "$out/generated"
# The preset list's lower-case table, as the CMake build generates it.
cmake -DUNICODE_DIR=/usr/share/unicode -DOUT="$out/generated/lower_case_table.inc" \
  -P "$root/cmake/GenerateLowerCase.cmake"

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$out/generated" -I/usr/share/dpf/distrho/src \
  "${sources[@]}" -o "$out/$name"

# New inputs go to the build tree; the checked-in seed corpus is only read.
"$out/$name" -max_total_time="$seconds" -timeout=10 "${options[@]}" \
  -artifact_prefix="$out/" "$out/corpus" "$seeds"
