#!/bin/sh
# The Debian packages, from the build to a playing clip: builds
# elpa-quor-video-mpv and quor-video-mpv-module with
# `dpkg-buildpackage -b -us -uc`, checks them with lintian (an error fails),
# installs them with `apt-get install ./*.deb` into a clean Debian of the
# same release, and plays a clip there through the installed Lisp, which
# must load the installed module: no compiler is there, and no question
# may be asked.
#
# It builds on this machine and installs into a clean Debian of its
# release, made once with debootstrap --variant=minbase and kept under
# /var/cache/quor-video-mpv as RELEASE-clean. Given a Debian root
# (test/debian13.sh gives its trixie root), it builds there and installs
# over that root, where Emacs and libmpv are already: the packages'
# dependencies are proved on the clean system, and CI's time is spared
# a second one. Either way the install goes into an overlay, so that the
# root stays as it was; only the downloaded packages are kept
# (RELEASE-archives).
# Usage: sh test/debian-package.sh [BUILD-ROOT]   (as root)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build_root=${1:-/}

if [ "$(id -u)" != 0 ]; then
  exec sudo sh "$0" "$@"
fi
# In mount and PID namespaces of our own, every mount and process made
# here ends with this script, even when it is killed; the trap below
# covers every ordinary exit.
if [ -z "${QUOR_DEBPKG_INNER:-}" ]; then
  QUOR_DEBPKG_INNER=1 exec unshare --mount --propagation private --pid --fork --kill-child \
    sh "$0" "$@"
fi

cache=/var/cache/quor-video-mpv
mirror=http://deb.debian.org/debian
release=$(. "$build_root/etc/os-release" && echo "$VERSION_CODENAME")
clean=$cache/$release-clean
base=$clean
[ "$build_root" = / ] || base=$build_root
archives=$cache/$release-archives
work='' host_out=''

say() { echo "debian-package ($release): $*"; }
# The seconds since the last lap, in $took, for the timings printed.
last=$(date +%s) took=0
lap() { now=$(date +%s); took="$((now - last)) s"; last=$now; }

in_root() {
  root=$1; shift
  if [ "$root" = / ]; then
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  else
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  fi
}
in_build() { in_root "$build_root" "$@"; }
in_clean() { in_root "$work/root" "$@"; }

cleanup() {
  if [ -n "$host_out" ]; then
    rm -rf "$host_out"
  fi
  if [ -n "$work" ]; then
    umount -R "$work/root" 2>/dev/null || true
    rm -rf --one-file-system "$work"
  fi
  if [ "$build_root" != / ]; then
    for dir in tmp sys dev proc; do
      umount -R "$build_root/$dir" 2>/dev/null || true
    done
  fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# Where the build happens: a directory of its own in the build root.
if [ "$build_root" = / ]; then
  host_out=$(mktemp -d)
  out=$host_out
  work_in_build=$out
else
  mount -t proc proc "$build_root/proc"
  mount --rbind /dev "$build_root/dev"
  mount --rbind /sys "$build_root/sys"
  mount -t tmpfs tmpfs "$build_root/tmp"
  work_in_build=/tmp/debian-package
  out=$build_root$work_in_build
  mkdir "$out"
fi
mkdir "$out/quor-video-mpv"
tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$out/quor-video-mpv" -xf -

# What building and checking need, where it is missing. dh-elpa needs
# emacs-nox or the emacs package: the latter, which the Emacs there
# satisfies, or apt would take emacs-gtk away for emacs-nox.
if ! in_build sh -c "command -v lintian >/dev/null && command -v dpkg-buildpackage >/dev/null &&
    cd $work_in_build/quor-video-mpv && dpkg-checkbuilddeps" 2>/dev/null; then
  say "installing what building the packages needs"
  [ "$build_root" = / ] || cp /etc/resolv.conf "$build_root/etc/resolv.conf"
  { in_build apt-get -o Acquire::Retries=3 update -qq &&
      in_build apt-get -o Acquire::Retries=3 install -y -qq --no-install-recommends \
        dpkg-dev lintian emacs &&
      in_build apt-get -o Acquire::Retries=3 build-dep -y -qq --no-install-recommends \
        "$work_in_build/quor-video-mpv"; } >"$out/deps.log" 2>&1 ||
    { tail -n 30 "$out/deps.log"; exit 1; }
  lap
  say "installed them in $took"
fi

in_build sh -c "cd $work_in_build/quor-video-mpv && dpkg-buildpackage -b -us -uc" \
  >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; exit 1; }
lap
say "dpkg-buildpackage -b -us -uc built $(cd "$out" && echo *.deb) in $took"

# An upgrade of the Lisp brings the module of its own version, which the
# Lisp requires of the module it loads.
version=$(dpkg-deb -f "$out"/elpa-quor-video-mpv_*.deb Version)
if ! dpkg-deb -f "$out"/elpa-quor-video-mpv_*.deb Depends |
    grep -q "quor-video-mpv-module (= $version)"; then
  say "FAILED: elpa-quor-video-mpv does not require quor-video-mpv-module $version"
  exit 1
fi

lintian_status=0
in_build sh -c "lintian --fail-on error $work_in_build/*.changes" >"$out/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "$out/lintian.log" || true
if [ "$lintian_status" != 0 ]; then
  say "FAILED: lintian found errors"
  exit 1
fi
lap
say "lintian: no error, in $took"

# A clip to play, made here: the clean system has no FFmpeg.
in_build ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x180:rate=30 \
  -t 5 -c:v libx264 -pix_fmt yuv420p "$work_in_build/clip.mp4"

# A clean Debian is only moved into place once debootstrap has finished it.
if [ "$base" = "$clean" ] && [ ! -d "$clean" ]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  mkdir -p "$cache"
  rm -rf --one-file-system "$clean.new"
  say "making a clean $release in $clean"
  debootstrap --variant=minbase "$release" "$clean.new" "$mirror" \
    >"$cache/$release-clean-debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/$release-clean-debootstrap.log"; exit 1; }
  # Nothing installed in it may start a service.
  printf '#!/bin/sh\nexit 101\n' >"$clean.new/usr/sbin/policy-rc.d"
  chmod +x "$clean.new/usr/sbin/policy-rc.d"
  mv "$clean.new" "$clean"
  lap
  say "made it in $took"
fi

work=$(mktemp -d "$cache/install.XXXXXX")
mkdir "$work/upper" "$work/overlay-work" "$work/root"
mount -t overlay overlay \
  -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
mount -t proc proc "$work/root/proc"
mount --rbind /dev "$work/root/dev"
mount -t tmpfs tmpfs "$work/root/tmp"
mkdir -p "$archives/partial"
mount --bind "$archives" "$work/root/var/cache/apt/archives"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
mkdir "$work/root/tmp/debs"
cp "$out"/*.deb "$work/root/tmp/debs/"
cp "$out/clip.mp4" "$src/test/install-play.el" "$work/root/tmp/"

# As a user would, less the recommended packages, which only take time;
# dpkg need not wait for the disk in a system that is thrown away.
echo force-unsafe-io >"$work/root/etc/dpkg/dpkg.cfg.d/quor-unsafe-io"
{ in_clean apt-get -o Acquire::Retries=3 update -qq &&
    in_clean sh -c 'cd /tmp/debs && apt-get -o Acquire::Retries=3 install -y -q --no-install-recommends ./*.deb'; } \
  >"$out/install.log" 2>&1 || { tail -n 40 "$out/install.log"; exit 1; }
lap
say "apt-get install ./*.deb over $base: $(grep -c '^Setting up' "$out/install.log") packages set up in $took"
if grep -E -i '^(error|warning)|: (error|warning):' "$out/install.log"; then
  say "FAILED: installing the packages reported the lines above"
  exit 1
fi

# On the clean system nothing could compile the module; anywhere, a
# question would fail the player below, and compiling needs one.
if [ "$base" = "$clean" ]; then
  for tool in cmake c++; do
    if in_clean sh -c "command -v $tool" >/dev/null; then
      say "FAILED: $tool is installed: the module could be compiled"
      exit 1
    fi
  done
fi

module=/usr/lib/$(in_build dpkg-architecture -qDEB_HOST_MULTIARCH)/quor-video-mpv/quor-video-mpv.so
status=0
in_clean emacs --batch -l /tmp/install-play.el /tmp/clip.mp4 >"$out/play.log" 2>&1 || status=$?
sed 's/^/  /' "$out/play.log"
if [ "$status" != 0 ]; then
  say "FAILED: the clip did not play"
  exit 1
fi
if ! grep -q -x "module: $module" "$out/play.log"; then
  say "FAILED: the module loaded is not the installed $module"
  exit 1
fi
lap
say "ok: the installed player played the clip with $module, in $took"
