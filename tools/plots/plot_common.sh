# Sourced by the plot scripts: builds a data tool when it is missing and checks
# that gnuplot is there. Usage: plot_tool ROOT BUILD_DIR TARGET RELATIVE_PATH
# prints the tool's path.
plot_tool() {
  local root="$1" build="$2" target="$3" path="$2/$4"
  if [ ! -x "$path" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target "$target" >/dev/null
  fi
  command -v gnuplot >/dev/null || { echo "gnuplot is missing: run tools/plots/setup" >&2; return 1; }
  printf '%s\n' "$path"
}
