#!/usr/bin/env bash
# Builds SOLKA with tests and runs them: the full suite (optimised, then under
# AddressSanitizer and UBSan), the suite cross-built for Windows under wine,
# the thread stress tests under ThreadSanitizer,
# the engine's suites built for x86-64-v3 where the processor has it (the
# solver's wider vector lanes), and a short fuzz run of the preset reader.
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
run_preset asan
run_preset windows
run_preset tsan
if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo && grep -qw bmi2 /proc/cpuinfo; then
  run_preset v3
else
  echo "x86-64-v3 suites skipped: this processor lacks AVX2, FMA or BMI2"
fi
mkdir -p build
if ! bash scripts/fuzz-presets.sh 20 >build/fuzz-presets.log 2>&1; then
  tail -n 60 build/fuzz-presets.log
  echo "preset reader fuzzing failed (full log: build/fuzz-presets.log)"
  exit 1
fi
echo "preset reader fuzzing: $(grep -E '^Done [0-9]+ runs' build/fuzz-presets.log | tail -n 1)"
