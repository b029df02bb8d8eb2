#!/usr/bin/env bash
# Builds SOLKA with tests and runs them: the full suite (optimised, then under
# AddressSanitizer and UBSan), the suite cross-built for Windows under wine,
# the thread stress tests under ThreadSanitizer, and short fuzz runs of the
# preset and saved-state readers. `scripts/test.sh v3` runs the engine's
# suites built whole for x86-64-v3.
# Usage: scripts/test.sh [preset]   (a preset runs just that configuration)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs="$(nproc)"

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  if [ "$1" = windows ]; then
    # One wine server for the whole run: one that quits between two test
    # programs drops the client starting at that moment.
    export WINEPREFIX="$PWD/build/windows/wine"
    # A prefix whose first start was cut short lacks its system DLLs: anew.
    if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then rm -rf "$WINEPREFIX"; fi
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wineserver -p
    # Makes or brings up to date the prefix and starts wine's services
    # (seconds), before the tests.
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    status=0
    ctest --preset "$1" -j "$jobs" || status=$?
    /usr/lib/wine/wineserver -k || true
    unset WINEPREFIX
    return "$status"
  fi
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
# The engine's suites built whole for x86-64-v3 (scripts/test.sh v3) are left
# to people: the default suite already runs every step build the processor
# has against the baseline one, and CI has two cores.
mkdir -p build
# Short fuzz runs of the two readers of outside files: presets and saved states.
for reader in presets state; do
  if ! bash "scripts/fuzz-$reader.sh" 20 >"build/fuzz-$reader.log" 2>&1; then
    tail -n 60 "build/fuzz-$reader.log"
    echo "$reader reader fuzzing failed (full log: build/fuzz-$reader.log)"
    exit 1
  fi
  echo "$reader reader fuzzing: $(grep -E '^Done [0-9]+ runs' "build/fuzz-$reader.log" | tail -n 1)"
done
