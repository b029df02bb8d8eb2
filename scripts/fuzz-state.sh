#!/usr/bin/env bash
# A short fuzz run of the saved-state reader, from the host's stream on
# (length word, text, load rules), on its corpus; inputs up to 64 KiB leave
# room for deep nesting and long texts.
# Usage: scripts/fuzz-state.sh [seconds]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/fuzz-target.sh state "${1:-20}" src/engine/fuzz/corpus \
  -max_len=65536 -rss_limit_mb=2048 -dict=src/engine/fuzz/state.dict -- \
  src/engine/fuzz/load_state_fuzz.cpp src/engine/params.cpp src/engine/saved_state.cpp src/plugin/state_io.cpp
