#!/bin/sh
# The note-taker's layout in a graphical Emacs under Xvfb: an Org file on
# the left, a paused lecture on the right.  C-c C-o on a link in the notes,
# typed with real X input (xdotool), shows the lecture playing from the
# link's moment, and the keys typed next still go into the notes.  With
# libmpv drawing into a window of the frame, and with images in the
# buffer.  Keeps screenshots in the directory $QUOR_GUI_SHOTS, if set.
# Usage: notes-gui-test.sh SOURCE-DIR MODULE CLIP-DIR
set -eu
src=$1 module=$2 clips=$3

tools="xdotool import"
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
shots=${QUOR_GUI_SHOTS:-$work}
mkdir -p "$shots"
trap 'kill -9 "$emacs_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/drive.el" <<'EOF2'
;;; drive.el --- notes beside a lecture; reports what a person would see  -*- lexical-binding: t; -*-
(require 'quor-video-mpv)
(require 'org)
(setq quor-video-mpv-output (intern (getenv "QUOR_GUI_OUTPUT"))
      quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
      quor-video-mpv-options '(("ao" . "null"))
      quor-video-mpv-resume nil)
(menu-bar-mode -1)
(tool-bar-mode -1)
(scroll-bar-mode -1)
(set-frame-size nil 960 640 t)
(select-frame-set-input-focus (selected-frame))
(defvar drive-video (quor-video-mpv-open (getenv "QUOR_GUI_CLIP")))
(defvar drive-notes (find-file-noselect (getenv "QUOR_GUI_NOTES")))
(defvar drive-ready nil)
(defvar drive-size (buffer-size drive-notes)
  "The size of the notes before anything is typed.")
(delete-other-windows)
(switch-to-buffer drive-notes)
(set-window-buffer (split-window-right) drive-video)
(with-current-buffer drive-notes
  (goto-char (point-min))
  (search-forward "[[quor-video")
  (set-window-point (selected-window) (point)))

(defun drive-report ()
  "Write what is on screen to the report file, at once."
  (let* ((file (getenv "QUOR_GUI_REPORT"))
         (player (quor-video-mpv-player drive-video))
         (notes (get-buffer-window drive-notes))
         (edges (and notes (window-inside-absolute-pixel-edges notes))))
    ;; Paused at a moment before the link's, once it plays.
    (when (and (not drive-ready) (eq (quor-video-mpv-state drive-video) 'playing))
      (quor-video-mpv--native-set-property player "pause" t)
      (with-current-buffer drive-video (quor-video-mpv-seek-to 1.0))
      (setq drive-ready t))
    (with-temp-file (concat file ".new")
      (insert (format "ready=%s selected=%s typed=%s video-shown=%s paused=%s position=%s notes=%s\n"
                      (and drive-ready (eq (quor-video-mpv-state drive-video) 'paused))
                      (if (eq (window-buffer) drive-notes) "notes" (buffer-name (window-buffer)))
                      ;; The link hides most of its text: what is typed
                      ;; on it may land on either side of a hidden part.
                      (= (buffer-size drive-notes) (+ drive-size 3))
                      (and (get-buffer-window drive-video) t)
                      (quor-video-mpv--native-get-property player "pause" 'bool)
                      (quor-video-mpv--native-get-property player "time-pos" 'float)
                      (if edges
                          (format "%d,%d" (/ (+ (nth 0 edges) (nth 2 edges)) 2)
                                  (/ (+ (nth 1 edges) (nth 3 edges)) 2))
                        "none"))))
    (rename-file (concat file ".new") file t)))

(run-with-timer 0.5 0.2 (lambda ()
                          (condition-case err
                              (drive-report)
                            (error (with-temp-file (getenv "QUOR_GUI_REPORT")
                                     (insert (format "error=%S\n" err)))))))
EOF2

. "$(dirname "$0")/gui-report.sh"
beyond() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

run() {
output=$1
rm -f "$work/report"
printf '* A lecture\nThe middle: [[quor-video:%s::00:00:06][long.mp4 at 00:00:06]]\n' \
  "$clips/long.mp4" > "$work/notes.org"
QUOR_GUI_OUTPUT=$output QUOR_TEST_MODULE=$module QUOR_GUI_CLIP=$clips/long.mp4 \
  QUOR_GUI_NOTES=$work/notes.org QUOR_GUI_REPORT=$work/report \
  emacs -Q -L "$src" -l "$work/drive.el" >"$work/emacs.log" 2>&1 &
emacs_pid=$!
limit=60 until_true "$output: the lecture is paused beside the notes" '[ "$(field ready)" = t ]' || { cat "$work/emacs.log"; return 1; }
# No window manager: the keyboard goes to the window under the pointer.
notes=$(field notes)
xdotool mousemove "${notes%,*}" "${notes#*,}"
sleep 0.5
xdotool key ctrl+c ctrl+o
until_true "the link plays the lecture from its moment" \
  '[ "$(field paused)" = nil ] && beyond "$(field position)" 6' || return 1
[ "$(field video-shown)" = t ] || fail "the lecture is on screen"
import -window root "$shots/notes-$output-followed.png"
[ "$(field selected)" = notes ] || fail "the notes window stays selected"
xdotool type --delay 50 xyz
until_true "the keys typed next go into the notes" '[ "$(field typed)" = t ]'
end_emacs
}

run window || true
run image || true

if [ "$failures" -gt 0 ]; then
  echo "notes-gui: $failures checks failed"
  grep -v -E 'ALSA|pw.conf|VDPAU' "$work/emacs.log" | tail -n 20
  exit 1
fi
echo "notes-gui: ok"
