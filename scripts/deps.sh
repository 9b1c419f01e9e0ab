#!/bin/sh
# Installs what is missing on Debian or Ubuntu, for one purpose:
#   deps.sh play  build the module and play video: compiler, CMake, libmpv,
#                 FFmpeg for the demo clip, and an Emacs that can show
#                 images if there is none
#   deps.sh test  run every test suite: the above, Xvfb and the test tools
# Names the packages and the download size before installing them.
# Packages already present are left alone; run as root or with sudo.
set -eu

play="g++ make cmake pkg-config libmpv-dev ffmpeg"
tests="git imagemagick libtiff-tools libgtest-dev libbenchmark-dev valgrind
  elpa-package-lint g++-mingw-w64-x86-64 wine64 xvfb xauth xdotool gdb
  playerctl dbus-daemon x11-utils"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# Frames are images, even in batch Emacs: emacs-nox cannot make them.
emacs_shows_images() {
  command -v emacs >/dev/null &&
    emacs -Q --batch --eval "(kill-emacs (if (image-type-available-p 'pbm) 0 1))" 2>/dev/null
}

case ${1:-play} in
  play) packages=$play ;;
  test) packages="$play $tests" ;;
  *) echo "Usage: deps.sh play | deps.sh test" >&2; exit 2 ;;
esac

missing=
emacs_shows_images || missing=" emacs-gtk"
for p in $packages; do
  installed "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
$sudo apt-get update
# What apt would fetch: one line per archive, its size in the third field.
size=$(apt-get install --print-uris -y --no-install-recommends $missing |
  awk "/^'/ { n++; bytes += \$3 } END { printf \"%d packages, about %.0f MB to download\", n, bytes / 1e6 }")
echo "deps.sh: installing$missing"
echo "deps.sh: with what they need, $size"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
