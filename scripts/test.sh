#!/usr/bin/env bash
# Builds SOLKA with tests and runs them: the full suite, the thread stress tests
# under ThreadSanitizer, and a short fuzz run of the preset reader.
# Usage: scripts/test.sh [preset]   (a preset runs just that configuration)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="$(nproc)"

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

if [ $# -gt 0 ]; then
  run_preset "$1"
  exit 0
fi
run_preset default
run_preset tsan
bash scripts/fuzz-presets.sh 20
