#!/bin/sh
# Installs what building, testing and playing need on Debian or Ubuntu.
# Packages already present are left alone; run as root or with sudo.
# With "gui", also what the graphical player and its tests need.
set -eu
packages="build-essential cmake pkg-config libmpv-dev ffmpeg imagemagick
  libtiff-tools libgtest-dev libbenchmark-dev valgrind elpa-package-lint
  g++-mingw-w64-x86-64 wine64"
if [ "${1:-}" = gui ]; then
  packages="$packages emacs-gtk xvfb xauth"
else
  emacs_any="emacs-gtk emacs-nox emacs-lucid emacs-pgtk"
  have_emacs=
  for p in $emacs_any; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && have_emacs=1
  done
  [ -n "$have_emacs" ] || packages="$packages emacs-nox"
fi
missing=
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
