#!/bin/sh
# Drives the graphical player the way a person does, with real X input
# (xdotool) under Xvfb: a click on the picture pauses and resumes, the
# wheel seeks, a click on the header line's progress bar seeks there, `f'
# fills the screen with the video alone and brings the windows back, and
# a video whose buffer no window shows pauses until shown again; a song's
# cover art shows as its picture. All of it twice: with libmpv drawing
# into a window of the frame, and with images in the buffer. Keeps
# screenshots of each view in the directory $QUOR_GUI_SHOTS, if set.
# Usage: player-gui-tool-test.sh SOURCE-DIR MODULE CLIP-DIR
set -eu
src=$1 module=$2 clips=$3

tools="xdotool import convert"
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
shots=${QUOR_GUI_SHOTS:-$work}
mkdir -p "$shots"
trap 'kill -9 "$emacs_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/drive.el" <<'EOF'
;;; drive.el --- plays a clip and reports what a person would see  -*- lexical-binding: t; -*-
(require 'quor-video-mpv)
(setq quor-video-mpv-output (intern (getenv "QUOR_GUI_OUTPUT"))
      quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
      quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      quor-video-mpv-resume nil)
(menu-bar-mode -1)
(tool-bar-mode -1)
(scroll-bar-mode -1)
(set-frame-size nil 960 640 t)
;; As a window manager would: an Emacs before may have left X's focus
;; on a window that is gone.
(select-frame-set-input-focus (selected-frame))
(defvar drive-buffer (quor-video-mpv-open (getenv "QUOR_GUI_CLIP")))

(defun drive-bar-x (window fraction)
  "The screen x of FRACTION of the progress bar in WINDOW's header line."
  (let ((left (car (window-absolute-pixel-edges window)))
        (y (/ (window-header-line-height window) 2)))
    (cl-loop for x from 0 below (window-pixel-width window)
             for where = (posn-string (posn-at-x-y x y window t))
             for at = (and where (get-text-property (cdr where) 'quor-video-mpv-fraction
                                                    (car where)))
             when (and at (>= at fraction)) return (+ left x))))

(defun drive-drawn ()
  "The pixels of the picture drawn: the image's, or libmpv's child frame's."
  (let ((output (quor-video-mpv--session-output quor-video-mpv--session)))
    (if (quor-video-mpv--window-output-p output)
        (let ((frame (quor-video-mpv--window-output-frame output)))
          (if (and (frame-live-p frame) (frame-visible-p frame))
              (* (frame-pixel-width frame) (frame-pixel-height frame))
            0))
      (let ((image (quor-video-mpv-image)))
        (if (and image (string-match "\\`P6\n\\([0-9]+\\) \\([0-9]+\\)"
                                     (image-property image :data)))
            (* (string-to-number (match-string 1 (image-property image :data)))
               (string-to-number (match-string 2 (image-property image :data))))
          0)))))

(defun drive-report ()
  "Write what a person would see to the report file."
  (let* ((window (get-buffer-window drive-buffer))
         (inside (and window (window-inside-absolute-pixel-edges window)))
         (edges (and window (window-absolute-pixel-edges window))))
    (let ((report
           (with-current-buffer drive-buffer
             (concat
              (format "state=%s position=%.2f fullscreen=%s windows=%d shown=%s output=%s drawn=%s\n"
                      (quor-video-mpv-state)
                      (or (quor-video-mpv--native-get-property (quor-video-mpv-player) "time-pos" 'float)
                          -1)
                      (frame-parameter nil 'fullscreen)
                      (length (window-list))
                      (if window "yes" "no")
                      (if (quor-video-mpv--window-output-p
                           (quor-video-mpv--session-output quor-video-mpv--session))
                          "window" "image")
                      (drive-drawn))
              (pcase-let ((`(,left ,top ,right ,bottom)
                           (window-inside-absolute-pixel-edges (minibuffer-window))))
                (format "header=%d body=%d inner=%d echo=%dx%d+%d+%d\n"
                        (if window (window-header-line-height window) -1)
                        (if window (window-body-width window t) -1)
                        (frame-inner-width)
                        (- right left) (- bottom top) left top))
              (if window
                  (format "picture=%d,%d bar=%s,%s,%d\n"
                          (/ (+ (nth 0 inside) (nth 2 inside)) 2)
                          (/ (+ (nth 1 inside) (nth 3 inside)) 2)
                          (drive-bar-x window 0.25) (drive-bar-x window 0.75)
                          (+ (nth 1 edges) (/ (window-header-line-height window) 2)))
                "")))))
      ;; Whole or not at all: the shell reads it at any moment.
      (let ((report-file (getenv "QUOR_GUI_REPORT")))
        (with-temp-file (concat report-file ".new")
          (insert report))
        (rename-file (concat report-file ".new") report-file t)))))

(run-with-timer 0.5 0.2 #'drive-report)
EOF

. "$(dirname "$0")/gui-report.sh"
limit=5
position() { field position; }
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { exit !(a - b <= d && b - a <= d) }'; }
# click [XDOTOOL-ARGS]: one click of the left button, never taken with
# the click before it for a double click (Emacs's double-click-time is
# 0.5 s, libmpv's 0.3 s): it waits until 0.6 s have passed since that one.
last_click=0
click() {
  while [ "$(date +%s%N | cut -c1-13)" -lt $((last_click + 600)) ]; do sleep 0.05; done
  xdotool "$@" click 1
  last_click=$(date +%s%N | cut -c1-13)
}
double_click() {
  while [ "$(date +%s%N | cut -c1-13)" -lt $((last_click + 600)) ]; do sleep 0.05; done
  xdotool click --repeat 2 --delay 120 1
  last_click=$(date +%s%N | cut -c1-13)
}
# run OUTPUT: every check, with OUTPUT (window or image) showing the picture.
run() {
output=$1
rm -f "$work/report"
QUOR_GUI_OUTPUT=$output QUOR_TEST_MODULE=$module QUOR_GUI_CLIP=$clips/long.mp4 QUOR_GUI_REPORT=$work/report \
  emacs -Q -L "$src" -l "$work/drive.el" >"$work/emacs.log" 2>&1 &
emacs_pid=$!


until_true "$output: the video plays" '[ "$(field state)" = playing ] && [ "$(field output)" = $output ]' || return 1
# No window manager: the keyboard goes to the window under the pointer.
picture=$(field picture)
x=${picture%,*} y=${picture#*,}
xdotool mousemove "$x" "$y"
sleep 1
shot $output-playing
click
until_true "a click on the picture pauses" '[ "$(field state)" = paused ]'
shot $output-paused
click
until_true "another click resumes" '[ "$(field state)" = playing ]'

click
until_true "paused to seek with the wheel" '[ "$(field state)" = paused ]'
before=$(position)
xdotool click 4
until_true "the wheel up seeks 5 s forward" 'near "$(position)" "$(awk -v p=$before "BEGIN{print p+5}")" 0.2'
xdotool click 5
until_true "the wheel down seeks 5 s back" 'near "$(position)" "$before" 0.2'

bar=$(field bar)
bar_y=${bar##*,}
bar_x=$(echo "$bar" | cut -d, -f2)
click mousemove "$bar_x" "$bar_y"
until_true "a click at three quarters of the bar seeks to 7.5 s" 'near "$(position)" 7.5 0.5'
shot $output-header-seek

xdotool key ctrl+x 2
until_true "two windows" '[ "$(field windows)" = 2 ]'
sleep 0.5
half=$(field drawn)
xdotool key f
# Paused: the picture refits at once, not at the player's next slow look.
limit=1
until_true "f fills the screen with the video alone, paused picture refitted at once" \
  '[ "$(field fullscreen)" = fullboth ] && [ "$(field windows)" = 1 ] && [ "$(field drawn)" -gt "$half" ]'
limit=5
until_true "the picture alone: no header line, scroll bar or fringe" \
  '[ "$(field header)" = 0 ] && [ "$(field body)" = "$(field inner)" ]'
sleep 1
shot $output-fullscreen
# The echo area's line is black too, as long as nothing is said there.
echo_line=$(field echo)
lit=$(convert "$shots/$output-fullscreen.png" -crop "$echo_line" +repage -fuzz 10% -fill white +opaque black \
  -fill black -opaque black -format '%[fx:round(mean*w*h)]' info:)
if [ "$lit" = 0 ]; then echo "ok: the echo area's line is black"
else fail "the echo area's line is black: $lit pixels of $echo_line are not"; fi
full=$(field drawn)
xdotool key Escape
until_true "ESC brings the windows back, with the header line" \
  '[ "$(field fullscreen)" = nil ] && [ "$(field windows)" = 2 ] && [ "$(field header)" -gt 0 ]'
limit=1
until_true "and the picture fits its smaller window again" '[ "$(field drawn)" -lt "$full" ]'
limit=5
shot $output-windows-back

xdotool key space
until_true "playing again" '[ "$(field state)" = playing ]'
# A double click fills the screen, another brings the windows back; the
# single clicks in them pause and resume, so playing goes on.
for round in fills back; do
  picture=$(field picture)
  xdotool mousemove "${picture%,*}" "${picture#*,}"
  double_click
  if [ "$round" = fills ]; then
    until_true "a double click fills the screen, and it plays on" \
      '[ "$(field fullscreen)" = fullboth ] && [ "$(field state)" = playing ]'
  else
    until_true "another brings the windows back, and it plays on" \
      '[ "$(field fullscreen)" = nil ] && [ "$(field windows)" = 2 ] && [ "$(field state)" = playing ]'
  fi
done
xdotool key ctrl+x 1
xdotool key ctrl+x b
xdotool type --delay 20 '*scratch*'
xdotool key Return
until_true "hidden, the video pauses" '[ "$(field shown)" = no ] && [ "$(field state)" = paused ]'
shot $output-hidden
xdotool key ctrl+x b Return
# At once: showing the buffer wakes the player, not its slow idle look.
limit=2
until_true "shown again, it goes on at once" \
  '[ "$(field shown)" = yes ] && [ "$(field state)" = playing ]'
limit=5

# Sound with cover art: the cover is the picture, the tags under it.
end_emacs
QUOR_GUI_OUTPUT=$output QUOR_TEST_MODULE=$module QUOR_GUI_CLIP=$clips/covered.mp3 QUOR_GUI_REPORT=$work/report \
  emacs -Q -L "$src" -l "$work/drive.el" >"$work/emacs.log" 2>&1 &
emacs_pid=$!
rm -f "$work/report"
until_true "the song plays" '[ "$(field state)" = playing ]'
sleep 1
shot $output-cover
# The cover is pure red: a good part of the screen must be.
red=$(convert "$shots/$output-cover.png" -fuzz 10% -fill black +opaque '#ff0000' \
  -fill white -opaque '#ff0000' -format '%[fx:mean]' info:)
if awk "BEGIN { exit !($red > 0.1) }"; then
  echo "ok: the cover art shows ($red of the screen)"
else
  fail "the cover art shows (red covers $red of the screen)"
fi
end_emacs
}

run window || true
run image || true

if [ "$failures" -gt 0 ]; then
  echo "player-gui-tool: $failures checks failed"
  grep -v -E 'ALSA|pw.conf|VDPAU' "$work/emacs.log" | tail -n 20
  exit 1
fi
echo "player-gui-tool: ok"
