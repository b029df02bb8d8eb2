#!/usr/bin/env bash
# A short fuzz run of the preset reader (read_preset) on its corpus.
# Usage: scripts/fuzz-presets.sh [seconds]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/fuzz-target.sh presets "${1:-20}" src/editor/presets/fuzz/corpus -max_len=4096 -- \
  src/editor/presets/fuzz/read_preset_fuzz.cpp src/editor/presets/presets.cpp src/editor/presets/unicode.cpp \
  src/engine/params.cpp src/engine/saved_state.cpp
