#!/usr/bin/env bash
# Writes the capsules' frequency responses (magnitude in dB against log
# frequency, at 96 kHz) as a PNG.
# usage: tools/plots/capsule_response.sh [OUT.png] [BUILD_DIR]
# Needs gnuplot: run tools/plots/setup once.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/capsule_response.png}"
build="${2:-$root/build/default}"
. "$root/tools/plots/plot_common.sh"
tool="$(plot_tool "$root" "$build" solka-capsule-response tools/plots/solka-capsule-response)"
data="$(mktemp)"
trap 'rm -f "$data"' EXIT
"$tool" 96000 >"$data"
mkdir -p "$(dirname "$out")"
gnuplot <<GP
set terminal pngcairo size 1400,800 enhanced font ",11"
set output "$out"
set title "SOLKA capsule responses at 96 kHz (normalised to 0 dB at 1 kHz)"
set logscale x
set xrange [20:20000]
set xlabel "frequency (Hz)"
set ylabel "magnitude (dB)"
set grid xtics mxtics ytics
set key outside right top
set datafile separator "\t"
plot for [c=2:8] "$data" using 1:c with lines lw 2 title columnheader(c), \\
     for [c=9:11] "$data" using 1:c with lines lw 2 dt 2 title columnheader(c)
GP
echo "wrote $out"
