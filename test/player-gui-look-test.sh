#!/bin/sh
# Looking closer, under Xvfb with real X input, with libmpv drawing into a
# window of the frame and with images in the buffer: z zooms into the
# picture on the screen and M-DEL shows it whole again, the header saying
# the zoom meanwhile; in fullscreen a key's effect shows on the picture
# itself; and the pointer over the progress bar shows a tooltip with the
# frame of that moment. Keeps screenshots in $QUOR_GUI_SHOTS, if set.
# Usage: player-gui-look-test.sh SOURCE-DIR MODULE CLIP-DIR
set -eu
src=$1 module=$2 clips=$3

tools="xdotool import convert compare"
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
shots=${QUOR_GUI_SHOTS:-$work}
mkdir -p "$shots"
emacs_pid=
trap 'if [ -n "$emacs_pid" ]; then kill -9 "$emacs_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

cat > "$work/drive.el" <<'EOF'
;;; drive.el --- plays colour bars and reports what a person would see  -*- lexical-binding: t; -*-
(require 'quor-video-mpv)
(setq quor-video-mpv-output (intern (getenv "QUOR_GUI_OUTPUT"))
      quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
      ;; The picture's text stays until the screenshot, however slow.
      quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf") ("osd-duration" . "60000"))
      quor-video-mpv-resume nil)
(menu-bar-mode -1)
(tool-bar-mode -1)
(scroll-bar-mode -1)
(set-frame-size nil 960 640 t)
(select-frame-set-input-focus (selected-frame))
(defvar drive-buffer (quor-video-mpv-open (getenv "QUOR_GUI_CLIP")))
(defvar drive-tip "none"
  "What the last tooltip held: an image, or text alone.")

(advice-add 'x-show-tip :before
            (lambda (text &rest _)
              (setq drive-tip
                    (if (cl-loop for i below (length text)
                                 thereis (eq (car-safe (get-text-property i 'display text)) 'image))
                        "image" "text"))))

(defun drive-bar-x (window fraction)
  "The screen x of FRACTION of the progress bar in WINDOW's header line."
  (let ((left (car (window-absolute-pixel-edges window)))
        (y (/ (window-header-line-height window) 2)))
    (cl-loop for x from 0 below (window-pixel-width window)
             for where = (posn-string (posn-at-x-y x y window t))
             for at = (and where (get-text-property (cdr where) 'quor-video-mpv-fraction
                                                    (car where)))
             when (and at (>= at fraction)) return (+ left x))))

(defun drive-report ()
  "Write what a person would see to the report file."
  (let* ((window (get-buffer-window drive-buffer))
         (edges (window-absolute-pixel-edges window))
         (report
          (with-current-buffer drive-buffer
            (format "state=%s output=%s fullscreen=%s tip=%s osd=%s bar=%s,%d header=%s\n"
                    (quor-video-mpv-state)
                    (if (quor-video-mpv--window-output-p
                         (quor-video-mpv--session-output quor-video-mpv--session))
                        "window" "image")
                    (frame-parameter nil 'fullscreen)
                    drive-tip
                    (quor-video-mpv--native-get-property (quor-video-mpv-player) "osd-level" 'int)
                    (drive-bar-x window 0.25)
                    (+ (nth 1 edges) (/ (window-header-line-height window) 2))
                    (replace-regexp-in-string " +" "_" (quor-video-mpv-header-text)))))
         (file (getenv "QUOR_GUI_REPORT")))
    (with-temp-file (concat file ".new") (insert report))
    (rename-file (concat file ".new") file t)))

(run-with-timer 0.5 0.2 #'drive-report)
EOF

. "$(dirname "$0")/gui-report.sh"
# blue X Y SHOT: the blue of SHOT's pixel at X, Y, 0 to 255.
blue() { convert "$shots/$3.png" -format "%[fx:round(255*p{$1,$2}.b)]" info:; }
# differ A B GEOMETRY: how many pixels of GEOMETRY differ between shots A and B.
differ() {
  compare -metric AE -fuzz 5% "$shots/$1.png[$3]" "$shots/$2.png[$3]" null: 2>&1 || true
}
# until_shot WHAT NAME CONDITION: screenshots as NAME until CONDITION holds.
until_shot() {
  what=$1 name=$2; shift 2
  tries=0
  until shot "$name" && eval "$*"; do
    sleep 0.2; tries=$((tries + 1))
    if [ "$tries" -gt 25 ]; then fail "$what"; return 1; fi
  done
  echo "ok: $what"
}

run() {
output=$1
rm -f "$work/report"
QUOR_GUI_OUTPUT=$output QUOR_TEST_MODULE=$module QUOR_GUI_CLIP=$clips/bars.mp4 QUOR_GUI_REPORT=$work/report \
  emacs -Q -L "$src" -l "$work/drive.el" >"$work/emacs.log" 2>&1 &
emacs_pid=$!

limit=30 until_true "$output: the bars play" '[ "$(field state)" = playing ] && [ "$(field output)" = $output ]' || return 1
# No window manager: the keyboard goes to the window under the pointer.
xdotool mousemove 480 400
xdotool key space
until_true "paused" '[ "$(field state)" = paused ]'

# The frame is 960 wide and the bars fill the window's width: the
# leftmost bar, grey, is a seventh of it; zoomed, yellow comes to x = 20.
# Sampled at the picture's vertical middle.
y=330
until_shot "the leftmost bar is grey" $output-whole '[ "$(blue 20 $y $output-whole)" -gt 150 ]'
xdotool key z
until_shot "z zooms: the yellow bar reaches the left edge" $output-zoomed '[ "$(blue 20 $y $output-zoomed)" -lt 80 ]'
until_true "the header says the zoom" 'field header | grep -q "zoom_1.41"'
xdotool key alt+BackSpace
until_shot "M-DEL shows the whole picture again" $output-unzoomed '[ "$(blue 20 $y $output-unzoomed)" -gt 150 ]'
until_true "the header says no zoom" '! field header | grep -q zoom'

xdotool key f
until_true "fullscreen" '[ "$(field fullscreen)" = fullboth ]'
sleep 1
shot $output-fullscreen
xdotool key bracketright
until_true "libmpv's on-screen display is on" '[ "$(field osd)" = 1 ]'
# The speed shows at the picture's top left.
until_shot "] says the speed on the picture" $output-speed \
  '[ "$(differ $output-fullscreen $output-speed 400x120+0+0)" -gt 200 ]'
xdotool key Escape
until_true "out of fullscreen" '[ "$(field fullscreen)" = nil ]'

# A preview: with the pointer over the bar, a tooltip with a picture in it.
xdotool key bracketleft
sleep 1
shot $output-no-tip
bar=$(field bar)
xdotool mousemove "${bar%,*}" "${bar#*,}"
until_true "the pointer over the bar shows a tooltip with the frame there" '[ "$(field tip)" = image ]'
sleep 0.5
shot $output-tip
# Emacs puts the tooltip below and to the right of the pointer.
changed=$(differ $output-no-tip $output-tip "260x200+${bar%,*}+$(( ${bar#*,} + 10 ))")
if [ "$changed" -gt 12000 ]; then echo "ok: the tooltip's picture shows ($changed pixels)"
else fail "the tooltip's picture shows: only $changed pixels changed"; fi
}

stop() {
  end_emacs
  emacs_pid=
}

run window || true
stop
run image || true
stop

if [ "$failures" -gt 0 ]; then
  echo "player-gui-look: $failures checks failed"
  grep -v -E 'ALSA|pw.conf|VDPAU' "$work/emacs.log" | tail -n 20
  exit 1
fi
echo "player-gui-look: ok"
