#!/bin/sh
# Plays a clip in Debian 13's Emacs built for pgtk, on a headless Wayland
# compositor (sway), with the player's output left to `auto', and checks
# what a person would see: a pgtk frame, the image output chosen, the
# player playing, and the clip's red corner on blue over most of the
# window in a screenshot of the compositor's output (grim).
#
# It runs in a Debian 13 root of its own, trixie-pgtk under
# /var/cache/quor-video-mpv, since emacs-pgtk and emacs-gtk exclude each
# other. The root is made once, as a copy of test/debian13.sh's trixie
# root where there is one, else with debootstrap; later runs find it
# complete (its package list matches) and only build and check.
# Where it cannot run (not root; no debootstrap, network or packages) it
# says SKIP and exits with 77: those are the machine's faults, not the
# player's. The last screenshot stays in the cache, as wayland-check.png.
# Usage: sh test/wayland-check.sh   (as root)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)

skip() { echo "SKIP: wayland-check: $*"; exit 77; }

if [ "$(id -u)" != 0 ]; then
  skip "it needs root to make and enter a Debian 13 root"
fi
# In mount and PID namespaces of our own, the root's mounts and every
# process started here (sway, Emacs) end with this script, even when it is
# killed; the trap below covers every ordinary exit.
if [ -z "${QUOR_WAYLAND_INNER:-}" ]; then
  QUOR_WAYLAND_INNER=1 exec unshare --mount --propagation private --pid --fork --kill-child \
    sh "$0" "$@"
fi

cache=/var/cache/quor-video-mpv
root=$cache/trixie-pgtk
base=$cache/trixie
mirror=http://deb.debian.org/debian
# Building the module, making the clip, the compositor, its screenshots
# and the pixel checks.
packages="build-essential cmake pkg-config libmpv-dev ffmpeg imagemagick
  emacs-pgtk sway grim"
stamp=$root/etc/quor-video-mpv-packages

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# For `start_in_root ... &': the background process is then the program
# itself, which $! names and the cleanup can end.
start_in_root() {
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# A root is only moved into place once it is whole.
if [ ! -d "$root" ]; then
  mkdir -p "$cache"
  rm -rf --one-file-system "$root.new"
  if [ -x "$base/usr/bin/apt-get" ]; then
    echo "wayland-check: copying $base to $root"
    # -x: not what a run of debian13.sh may have mounted in it.
    cp -ax "$base" "$root.new"
  else
    if ! command -v debootstrap >/dev/null; then
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } \
        >/dev/null 2>&1 || skip "debootstrap is not installed and could not be"
    fi
    echo "wayland-check: making a trixie root in $root"
    debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$cache/wayland-debootstrap.log" 2>&1 ||
      { tail -n 30 "$cache/wayland-debootstrap.log"; rm -rf --one-file-system "$root.new"
        skip "debootstrap could not make a trixie root"; }
    # Nothing installed in the root may start a service.
    printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
    chmod +x "$root.new/usr/sbin/policy-rc.d"
  fi
  mv "$root.new" "$root"
fi

emacs_pid='' sway_pid=''
cleanup() {
  for pid in $emacs_pid $sway_pid; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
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
  echo "wayland-check: installing emacs-pgtk, sway, grim and the build packages"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # An install cut short last time is finished first.
  in_root dpkg --configure -a
  # emacs-pgtk takes the place of a copied root's emacs-gtk.
  # shellcheck disable=SC2086
  { in_root apt-get -o Acquire::Retries=3 update -qq &&
      in_root apt-get -o Acquire::Retries=3 install -y -qq --no-install-recommends $packages; } \
    >"$cache/wayland-install.log" 2>&1 ||
    { tail -n 30 "$cache/wayland-install.log"; skip "the packages could not be installed"; }
  in_root apt-get clean
  echo "$packages" >"$stamp"
fi

mkdir "$root/tmp/src" "$root/tmp/out"
tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$root/tmp/src" -xf -
in_root cmake -S /tmp/src -B /tmp/build -DCMAKE_BUILD_TYPE=Release -DQUOR_WERROR=ON >/dev/null
in_root cmake --build /tmp/build -j"$(nproc)" >/dev/null

# shellcheck disable=SC2016
version() { in_root dpkg-query -W -f '${Version}' "$1"; }
versions="Debian $(cat "$root/etc/debian_version"); $(in_root emacs --version | head -n 1) (pgtk)"
versions="$versions; libmpv2 $(version libmpv2); sway $(version sway); grim $(version grim)"
echo "wayland-check: $versions"

# A red top-left quarter on blue: where the colours fall shows the picture
# is whole and the right way up.
in_root ffmpeg -nostdin -loglevel error -f lavfi \
  -i color=c=blue:size=320x180:rate=30,drawbox=x=0:y=0:w=160:h=90:color=red:t=fill \
  -t 2 -c:v libx264 -pix_fmt yuv444p -qp 0 /tmp/corner.mp4

# One output the size of a laptop's screen, and windows without borders or
# title bars: Emacs's frame fills the output from its top-left corner.
# No Xwayland, so Emacs can only be a Wayland client; no wallpaper.
cat >"$root/tmp/sway.conf" <<'EOF'
output HEADLESS-1 resolution 1280x800
default_border none
default_floating_border none
xwayland disable
swaybg_command -
EOF
mkdir -m 700 "$root/tmp/xdg"
start_in_root env XDG_RUNTIME_DIR=/tmp/xdg WLR_BACKENDS=headless WLR_RENDERER=pixman \
  WLR_LIBINPUT_NO_DEVICES=1 sway -c /tmp/sway.conf >"$root/tmp/out/sway.log" 2>&1 &
sway_pid=$!
waited=0
until display=$(cd "$root/tmp/xdg" && ls wayland-? 2>/dev/null); do
  sleep 0.2; waited=$((waited + 1))
  if [ "$waited" -ge 100 ] || ! kill -0 "$sway_pid" 2>/dev/null; then
    cat "$root/tmp/out/sway.log"
    skip "sway did not start on this machine"
  fi
done

cat >"$root/tmp/drive.el" <<'EOF'
;;; drive.el --- plays the clip and reports what it sees  -*- lexical-binding: t; -*-
(require 'quor-video-mpv)
(let ((out "/tmp/out/")
      (started (float-time))
      (drawn 0)
      buffer timer)
  ;; The output is left to `auto'.  The picture is drawn at the window's
  ;; size whatever the load: how far it shrinks to keep up depends on the
  ;; machine, and the screenshot is to show it fill the window.
  (setq quor-video-mpv-module-file "/tmp/build/quor-video-mpv.so"
        quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
        quor-video-mpv-resume nil
        quor-video-mpv-adaptive-size nil)
  (advice-add 'quor-video-mpv--draw :after (lambda (&rest _) (setq drawn (1+ drawn))))
  (menu-bar-mode -1)
  (tool-bar-mode -1)
  (setq buffer (quor-video-mpv-open "/tmp/corner.mp4"))
  (delete-other-windows)
  (switch-to-buffer buffer)
  ;; Report once the player plays and has drawn a frame (or after 30 s,
  ;; what there is); then wait for the screenshot before leaving.
  (setq timer
        (run-at-time
         0.5 0.5
         (lambda ()
           (let* ((image (quor-video-mpv-image buffer))
                  (ready (and image (eq (quor-video-mpv-state buffer) 'playing)
                              (> (- (float-time) started) 3))))
             (cond
              ((file-exists-p (concat out "shot"))
               (cancel-timer timer)
               (kill-emacs 0))
              ((file-exists-p (concat out "report")))
              ((or ready (> (- (float-time) started) 30))
               (let* ((window (get-buffer-window buffer))
                      (edges (and window (window-inside-pixel-edges window)))
                      (session (buffer-local-value 'quor-video-mpv--session buffer))
                      (output (and session (quor-video-mpv--session-output session))))
                 ;; One fact a line, its name first, for the shell to read.
                 (with-temp-file (concat out "report")
                   (insert (format "frame %s\nsetting %s\nimage-output %s\nstate %s\n"
                                   (framep (selected-frame)) quor-video-mpv-output
                                   (and output (quor-video-mpv--image-output-p output))
                                   (quor-video-mpv-state buffer))
                           (format "drawn %d %.1f\n" drawn (- (float-time) started))
                           (format "position %d %d\n" (car (frame-position)) (cdr (frame-position)))
                           (if edges
                               (format "window %d %d %d %d\n" (nth 0 edges) (nth 1 edges)
                                       (- (nth 2 edges) (nth 0 edges)) (- (nth 3 edges) (nth 1 edges)))
                             "window none\n")
                           (if image
                               (format "picture %d %d\n" (car (image-size image t)) (cdr (image-size image t)))
                             "picture none\n")
                           "header " (with-current-buffer buffer (format-mode-line header-line-format))
                           "\n")))
               (with-current-buffer "*Messages*"
                 (write-region nil nil (concat out "messages") nil 'silent)))))))))
EOF

start_in_root env XDG_RUNTIME_DIR=/tmp/xdg WAYLAND_DISPLAY="$display" GDK_BACKEND=wayland \
  emacs -Q -L /tmp/src -l /tmp/drive.el >"$root/tmp/out/emacs.log" 2>&1 &
emacs_pid=$!

fail() {
  echo "FAIL: wayland-check: $*"
  for log in report messages emacs.log sway.log; do
    [ -s "$root/tmp/out/$log" ] && { echo "--- $log"; cat "$root/tmp/out/$log"; echo; }
  done
  echo "wayland-check: FAILED with $versions"
  exit 1
}
waited=0
until [ -s "$root/tmp/out/report" ]; do
  sleep 0.5; waited=$((waited + 1))
  kill -0 "$emacs_pid" 2>/dev/null || fail "Emacs ended before it reported"
  [ "$waited" -lt 80 ] || fail "Emacs did not report"
done
sleep 0.5
in_root env XDG_RUNTIME_DIR=/tmp/xdg WAYLAND_DISPLAY="$display" grim /tmp/out/screen.png ||
  fail "grim could not take a screenshot"
cp "$root/tmp/out/screen.png" "$cache/wayland-check.png"
touch "$root/tmp/out/shot"
waited=0
while kill -0 "$emacs_pid" 2>/dev/null; do
  sleep 0.5; waited=$((waited + 1))
  [ "$waited" -lt 40 ] || fail "Emacs did not leave after the screenshot"
done
status=0
wait "$emacs_pid" || status=$?
emacs_pid=
[ "$status" = 0 ] || fail "Emacs exited with status $status"

report=$root/tmp/out/report
echo "wayland-check: Emacs reports:"; sed 's/^/  /' "$report"
fact() { sed -n "s/^$1 //p" "$report"; }
[ "$(fact frame)" = pgtk ] || fail "the frame is not a pgtk frame"
[ "$(fact setting)" = auto ] || fail "the output setting is not auto"
[ "$(fact image-output)" = t ] || fail "auto did not choose the image output"
[ "$(fact state)" = playing ] || fail "the player does not play"
[ "$(fact position)" = "0 0" ] || fail "the frame is not at the output's corner"
[ "$(fact picture)" != none ] || fail "the player shows no picture"
read -r drawn seconds <<EOF
$(fact drawn)
EOF
# A playing video renews the picture; a still one would be drawn once.
[ "$drawn" -gt 1 ] || fail "the picture was drawn once only"

# The window, and the picture in it: as wide as it fits, centred, at its top.
read -r x y w h <<EOF
$(fact window)
EOF
read -r pw ph <<EOF
$(fact picture)
EOF
px=$((x + (w - pw) / 2)) py=$y
share() { # COLOUR: the share of the window's pixels of that colour
  in_root convert /tmp/out/screen.png -crop "${w}x${h}+${x}+${y}" +repage -fuzz 20% \
    -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:mean]' info:
}
colour() { # X Y: the colour of that pixel of the screen, as #RRGGBB
  in_root convert /tmp/out/screen.png -crop "1x1+$1+$2" -depth 8 -format '#%[hex:p{0,0}]' info: |
    cut -c1-7
}
red=$(share '#ff0000') blue=$(share '#0000ff')
top_left=$(colour $((px + pw / 4)) $((py + ph / 4)))
bottom_right=$(colour $((px + 3 * pw / 4)) $((py + 3 * ph / 4)))
echo "wayland-check: $drawn frames drawn in the first $seconds s; window ${w}x${h}+${x}+${y}," \
  "picture ${pw}x${ph}: red covers $red of the window, blue $blue;" \
  "the picture's top-left quarter is $top_left, its bottom right $bottom_right"
awk "BEGIN { exit !($red + $blue > 0.9) }" || fail "the clip covers too little of the window"
awk "BEGIN { exit !($red > 0.2 && $red < 0.3) }" || fail "red does not cover a quarter of the window"
near() { in_root convert xc:"$1" xc:"$2" -metric AE -fuzz 20% -compare -format '%[distortion]' info: 2>/dev/null; }
[ "$(near "$top_left" '#ff0000')" = 0 ] || fail "the picture's top-left quarter is not red"
[ "$(near "$bottom_right" '#0000ff')" = 0 ] || fail "the picture's bottom right is not blue"
echo "wayland-check: ok with $versions"
