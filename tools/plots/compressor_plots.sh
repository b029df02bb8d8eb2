#!/usr/bin/env bash
# Writes two PNGs for people: the compressor's static curve (settled output
# level against input level for three THRESHOLD and three RATIO settings) and
# the gain reduction over time for a tone burst, one trace per photocell.
# usage: tools/plots/compressor_plots.sh [OUT_DIR] [BUILD_DIR]
# Needs gnuplot: run tools/plots/setup once.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build}"
build="${2:-$root/build/default}"
. "$root/tools/plots/plot_common.sh"
tool="$(plot_tool "$root" "$build" solka-compressor-curves tools/plots/compressor/solka-compressor-curves)"
static_data="$(mktemp)"
release_data="$(mktemp)"
trap 'rm -f "$static_data" "$release_data"' EXIT
"$tool" static >"$static_data"
"$tool" release >"$release_data"
mkdir -p "$out"
gnuplot <<GP
set terminal pngcairo size 1200,800 enhanced font ",11"
set datafile separator "\t"
set grid
set key outside right top

set output "$out/compressor_static_curve.png"
set title "SOLKA compressor static curve (1 kHz sine, settled, feedback side chain, GAIN 2, RELEASE 3)"
set xlabel "input level (dBV RMS)"
set ylabel "output level (dBV RMS)"
plot for [c=2:4] "$static_data" using 1:c with linespoints lw 2 title columnheader(c), \\
     for [c=5:6] "$static_data" using 1:c with linespoints lw 2 dt 2 title columnheader(c)

set output "$out/compressor_gain_reduction.png"
set title "SOLKA gain reduction for a 1 kHz, 4 V tone burst from 0.1 s to 0.6 s, per photocell"
set xlabel "time (s)"
set ylabel "gain reduction (dB)"
plot for [c=2:9] "$release_data" using 1:c with lines lw 2 title columnheader(c)
GP
echo "wrote $out/compressor_static_curve.png and $out/compressor_gain_reduction.png"
