#!/usr/bin/env bash
# Installs what the build (scripts/setup.sh) or the build and the tests
# (scripts/setup.sh test) need on Debian 12. Idempotent and non-interactive:
# packages already present are left alone.
set -euo pipefail

# What building and running SOLKA needs (the main job).
packages=(
  build-essential cmake ninja-build pkg-config
  dpf-source nlohmann-json3-dev libsndfile1-dev unicode-data
  # the editor: window system and OpenGL headers, the artwork's renderers,
  # stb's image writer for the picture tool
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libgl-dev libgl1-mesa-dri
  libstb-dev librsvg2-bin imagemagick
  # the Windows cross build
  g++-mingw-w64-x86-64-posix
)
# What the tests add: sanitizer and fuzzer runtimes, test and benchmark
# libraries, the reference circuit simulator, third-party plug-ins and hosts.
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ngspice
  zam-plugins qtractor
  # the window tests: Xvfb with Mesa's software GL, XTest for pointer events
  libxtst-dev xvfb xauth x11-xkb-utils xkb-data
  # a real VST3 host, run headless
  ardour
  # the Windows builds' tests run under wine
  wine64
)
if [ "${1:-build}" = "test" ]; then
  packages+=("${test_packages[@]}")
fi
if [ "${SOLKA_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$SOLKA_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq >/dev/null
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
