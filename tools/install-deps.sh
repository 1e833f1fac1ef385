#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages. Idempotent.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libnotify-dev libx11-dev libayatana-appindicator3-dev
  nlohmann-json3-dev libqrencode-dev libpng-dev libicu-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-tidy ccache
  xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick dunst libnotify-bin
  lsof procps ruby ruby-webrick php-cli
  locales
  python3 python3-pytest python3-gi gir1.2-atspi-2.0 at-spi2-core
  nodejs
  zbar-tools wrk
  libtesseract-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim fonts-wqy-microhei fonts-noto-cjk
  libgdk-pixbuf-2.0-dev webp-pixbuf-loader heif-gdk-pixbuf libavif-gdk-pixbuf
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  espeak-ng
  chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
