#!/bin/sh
# Plays a solid green clip, looped, in a graphical Emacs under Xvfb and
# checks what a person would see: green over most of the player's window
# and a header line that says it plays. Then plays a moving clip for ten
# seconds: the image cache must hold no more than two frames after it.
# Usage: player-gui-test.sh SOURCE-DIR MODULE CLIP-DIR
set -eu
src=$1 module=$2 clips=$3

tools="import convert"
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/drive.el" <<'EOF'
;;; drive.el --- plays the clip and reports  -*- lexical-binding: t; -*-
(require 'quor-video-mpv)
(let* ((out (getenv "QUOR_GUI_OUT"))
       (frames 0)
       (report (lambda (name text)
                 (with-temp-file (expand-file-name name out) (insert text)))))
  (setq quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
        quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
        quor-video-mpv-resume nil
        ;; What this checks is the image output's: frames and the cache.
        quor-video-mpv-output 'image)
  (menu-bar-mode -1)
  (tool-bar-mode -1)
  (set-frame-size nil 960 640 t)
  (advice-add 'quor-video-mpv--draw :after (lambda (&rest _) (setq frames (1+ frames))))
  (let* ((before (image-cache-size))
         (buffer (quor-video-mpv-open (getenv "QUOR_GUI_CLIP"))))
    (delete-other-windows)
    (run-at-time
     3 nil
     (lambda ()
       (let ((edges (window-inside-absolute-pixel-edges (get-buffer-window buffer))))
         (funcall report "window"
                  (format "%d %d %d %d\n" (nth 0 edges) (nth 1 edges)
                          (- (nth 2 edges) (nth 0 edges)) (- (nth 3 edges) (nth 1 edges))))
         (funcall report "header"
                  (with-current-buffer buffer (format-mode-line header-line-format))))))
    ;; Green frames are all alike and so share one cache entry: count
    ;; the cache while every frame differs.
    (run-at-time
     3.5 nil
     (lambda ()
       (with-current-buffer buffer
         (quor-video-mpv--native-command (quor-video-mpv-player)
                                         (list "loadfile" (getenv "QUOR_GUI_MOVING"))))
       (setq frames 0)))
    (run-at-time
     13.5 nil
     (lambda ()
       (let ((size (image-size (with-current-buffer buffer
                                 (get-text-property (point-min) 'display))
                               t)))
         (funcall report "cache"
                  (format "%d %d %d %d %d\n" before (image-cache-size)
                          (car size) (cdr size) frames)))
       (kill-emacs 0)))))
EOF

QUOR_GUI_OUT=$work QUOR_TEST_MODULE=$module QUOR_GUI_CLIP=$clips/green.mp4 \
  QUOR_GUI_MOVING=$clips/long.mp4 \
  emacs -Q -L "$src" -l "$work/drive.el" >"$work/emacs.log" 2>&1 &
emacs_pid=$!

fail() { echo "FAIL: $*"; cat "$work/emacs.log"; kill "$emacs_pid" 2>/dev/null || true; exit 1; }
waited=0
until [ -s "$work/window" ]; do
  sleep 0.5; waited=$((waited + 1))
  [ "$waited" -lt 60 ] || fail "Emacs did not report its window"
done
import -window root "$work/screen.png"
read -r x y w h < "$work/window"
green() {
  convert "$work/screen.png" "$@" -fuzz 10% -fill black +opaque '#00ff00' \
    -fill white -opaque '#00ff00' -format '%[fx:mean]' info:
}
in_window=$(green -crop "${w}x${h}+${x}+${y}" +repage)
on_screen=$(green)
echo "window ${w}x${h}+${x}+${y}: green covers $in_window of it, $on_screen of the screen"
echo "header line: $(cat "$work/header")"

wait "$emacs_pid" || fail "Emacs exited with status $?"
[ -s "$work/cache" ] || fail "Emacs did not report its image cache"
read -r before after fw fh frames < "$work/cache"
# A frame costs four bytes a pixel in the cache.
limit=$((before + 2 * fw * fh * 4))
echo "image cache: $before bytes before, $after after $frames frames of ${fw}x${fh} (limit $limit)"

status=0
awk "BEGIN { exit !($in_window > 0.9) }" || { echo "FAIL: the clip covers too little of the window"; status=1; }
grep -q "Playing" "$work/header" || { echo "FAIL: the header line does not say it plays"; status=1; }
[ "$frames" -ge 150 ] || { echo "FAIL: only $frames frames shown in ten seconds"; status=1; }
[ "$after" -le "$limit" ] || { echo "FAIL: the image cache grew past two frames"; status=1; }
[ "$status" = 0 ] && echo "player-gui: ok"
exit "$status"
