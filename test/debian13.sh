#!/bin/sh
# Builds the module on Debian 13 (trixie) with its newer compiler, warnings
# as errors, and runs the suites there against its newer Emacs, libmpv and
# ImageMagick: everything but the stress, valgrind and Windows checks.
# Then test/debian-package.sh builds the Debian packages there, installs
# them and plays a clip with them, and test/wayland-check.sh plays a clip
# in its Emacs for Wayland.
#
# The trixie root is made once with debootstrap and kept under
# /var/cache/quor-video-mpv; later runs find it complete (its package list
# matches) and only build and test. Source and build live on a tmpfs inside
# the root, so the cached root stays as installed.
# Usage: sh test/debian13.sh [REGEX]   (as root, or through sudo)
# With REGEX, only the suites whose names match it run, and neither the
# Debian packages nor the Wayland check.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" != 0 ]; then
  exec sudo sh "$0" "$@"
fi
# Mounts made in a mount namespace of our own vanish with it, even when this
# script is killed; the trap below covers every ordinary exit.
if [ -z "${QUOR_D13_INNER:-}" ]; then
  QUOR_D13_INNER=1 exec unshare --mount --propagation private sh "$0" "$@"
fi

cache=/var/cache/quor-video-mpv
root=$cache/trixie
mirror=http://deb.debian.org/debian
# What building, the real-libmpv suites and the player suites need; the
# GUI suite needs Xvfb, xauth for xvfb-run, and ImageMagick's import; the
# D-Bus suite a session bus of its own and playerctl; the Debian packages
# dh-elpa and lintian (and the emacs package, which dh-elpa takes in place
# of emacs-nox, so that emacs-gtk stays).
packages="build-essential cmake pkg-config git libmpv-dev ffmpeg imagemagick
  libtiff-tools libgtest-dev emacs-gtk emacs elpa-package-lint xvfb xauth xdotool gdb
  playerctl dbus-daemon x11-utils dh-elpa lintian"
stamp=$root/etc/quor-video-mpv-packages

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

# A root is only moved into place once debootstrap has finished it.
if [ ! -d "$root" ]; then
  mkdir -p "$cache"
  rm -rf --one-file-system "$root.new"
  echo "debian13: making a trixie root in $root"
  debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log"; exit 1; }
  # Nothing installed in the root may start a service.
  printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
  chmod +x "$root.new/usr/sbin/policy-rc.d"
  mv "$root.new" "$root"
fi

cleanup() {
  for dir in tmp sys dev proc; do
    umount -R "$root/$dir" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/tmp"

if [ "$(cat "$stamp" 2>/dev/null)" != "$packages" ]; then
  echo "debian13: installing the build and test packages"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # An install cut short last time is finished first.
  in_root dpkg --configure -a
  in_root apt-get -o Acquire::Retries=3 update -qq
  # shellcheck disable=SC2086
  in_root apt-get -o Acquire::Retries=3 install -y -qq --no-install-recommends $packages \
    >"$cache/install.log" 2>&1 ||
    { tail -n 30 "$cache/install.log"; exit 1; }
  in_root apt-get clean
  echo "$packages" >"$stamp"
fi

mkdir "$root/tmp/src"
tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$root/tmp/src" -xf -
in_root cmake -S /tmp/src -B /tmp/build -DQUOR_BUILD_TESTS=ON -DQUOR_WERROR=ON >/dev/null
in_root cmake --build /tmp/build -j"$(nproc)"

emacs_version=$(in_root emacs --version | head -n 1)
api=$(in_root emacs -Q --batch --eval '(progn (module-load "/tmp/build/quor-video-mpv.so")
  (let ((v (quor-video-mpv--native-version)))
    (princ (format "%d (%d.%d)" v (ash v -16) (logand v #xffff)))))')
mpv_package=$(in_root dpkg-query -W -f '${Version}' libmpv2)
compiler=$(in_root c++ --version | head -n 1)
imagemagick=$(in_root convert -version | sed -n 's/^Version: \(ImageMagick [^ ]*\).*/\1/p')
versions="Debian $(cat "$root/etc/debian_version"); $emacs_version; libmpv2 $mpv_package, client API $api; $compiler; $imagemagick"
echo "debian13: $versions"

# The stress suite is left to the main run; valgrind and MinGW are not
# installed here, so their checks are not defined.
status=0
if [ -n "${1:-}" ]; then
  in_root ctest --test-dir /tmp/build --output-on-failure -R "$1|make-clips" || status=$?
  exit "$status"
fi
in_root sh -c 'cd /tmp/build && ctest --output-on-failure -LE stress' || status=$?
# A skipped ERT test leaves its suite passed: name every skip here.
grep -h "^SKIP: " "$root/tmp/build/Testing/Temporary/LastTest.log" || true
# The Debian packages, built in this root and installed over a copy of it.
sh "$src/test/debian-package.sh" "$root" || status=$?
# Emacs for Wayland (emacs-pgtk) excludes emacs-gtk, so it is checked in a
# root of its own, a copy of this one. It skips, and says why, where the
# machine cannot run it (its packages out of reach, no compositor): that
# is no fault of the player's and does not fail the run.
wayland=0
sh "$src/test/wayland-check.sh" || wayland=$?
case $wayland in
  0) ;;
  77) echo "debian13: the Wayland check was skipped" ;;
  *) status=$wayland ;;
esac
if [ "$status" != 0 ]; then
  echo "debian13: FAILED with $versions"
  exit "$status"
fi
echo "debian13: ok with $versions"
