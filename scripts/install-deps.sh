#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need,
# and any further packages named as arguments. Idempotent: apt is skipped when
# all packages are already present.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev nlohmann-json3-dev libsqlite3-dev libutf8proc-dev libfmt-dev libtbb-dev uuid-dev
  # Dates and relative times in the user's language
  libicu-dev
  sqlite3
  # The desktop application (Qt 6 Widgets, charts, D-Bus, X11 input, sounds, its font)
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-charts-dev libqt6opengl6-dev libgl1-mesa-dev qt6-qpa-plugins
  libx11-dev libxi-dev libcanberra-dev sound-theme-freedesktop fonts-inter
  # App tests: a virtual display with a window manager and a compositor, pointer control, screenshots, private buses
  xvfb xauth openbox xcompmgr xdotool imagemagick dbus
  # RandR monitors made by the tests of several screens (xrandr)
  x11-xserver-utils
  ccache
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
