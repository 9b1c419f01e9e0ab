#!/bin/sh
# libmpv drawing into a child frame, checked on the screen under Xvfb with
# real X input (xdotool), and with Emacs asked through emacsclient where
# its windows are. The clip is a red top-left quarter on blue: the picture
# must be where the window that shows the player's buffer is, fitted and
# centred, with black bars, after every change a user makes to windows
# and frames; hidden and paused when no window shows it; in one window
# when two show the buffer, the other saying where it is; in another
# frame when only that frame shows it. A click pauses and the wheel
# seeks, on libmpv's window and on the child frame where libmpv's window
# is not, and keys still go to the buffer the user types in. `s' saves
# the frame on show. Killing the buffer, deleting frames (also the last
# X frame of a daemon), C-x C-c and sixteen players in a row leave no X
# window and no thread behind, and an X error Emacs catches does not end
# it after the last player. Where libmpv cannot open its output, images
# show. Keeps the screenshots in $QUOR_WINDOW_SHOTS, if set.
# Usage: window-output-test.sh SOURCE-DIR MODULE CLIP-DIR
set -eu
src=$1 module=$2 clips=$3

tools="xdotool import convert identify xwininfo emacsclient timeout"
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
shots=${QUOR_WINDOW_SHOTS:-$work/shots}
mkdir -p "$shots"
sock=$work/server
emacs_pid= client=
trap 'for pid in $emacs_pid $client; do kill "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
clip=$clips/corner-0.mp4

cat > "$work/helper.el" <<'EOF'
;;; helper.el --- what the checks ask of Emacs  -*- lexical-binding: t; -*-
(require 'cl-lib)
(require 'server)
(require 'subr-x)
(require 'quor-video-mpv)
(setq quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
      quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      quor-video-mpv-resume nil
      quor-video-mpv-resume-file (make-temp-file "wt-positions"))
(menu-bar-mode -1)
(tool-bar-mode -1)
(scroll-bar-mode -1)
(unless (daemonp)
  (setq server-name (getenv "QUOR_WT_SOCKET"))
  (server-start))

(defvar wt-buffer nil "The player buffer the checks look at.")
(defvar wt-long nil "Another player buffer.")
(defvar wt-second nil "A second frame.")
(defvar wt-first (selected-frame) "The first frame.")

(defun wt-focus (frame)
  "Give FRAME the keyboard, as a window manager would on a click."
  (select-frame-set-input-focus frame)
  t)

(defun wt-open (file &optional frame)
  "Play FILE in FRAME's selected window, FRAME having the keyboard."
  (wt-focus (or frame (selected-frame)))
  (setq wt-buffer (quor-video-mpv-open file)))

(defun wt-state (&optional buffer)
  "The state of BUFFER's player, the checked one by default."
  (quor-video-mpv-state (or buffer wt-buffer)))

(defun wt-picture-rect (&optional buffer)
  "Where BUFFER's picture belongs, on the screen, or \"none\".
That is the text area of the window showing BUFFER, with a 16:9
picture fitted in and centred: \"X Y W H AREA-X AREA-Y AREA-W AREA-H\"."
  (redisplay t)
  (let ((window (get-buffer-window (or buffer wt-buffer) 'visible)))
    (if (not window)
        "none"
      (pcase-let* ((`(,left ,top ,right ,bottom) (window-inside-absolute-pixel-edges window))
                   (width (- right left))
                   (height (- bottom top))
                   (scale (min (/ width 320.0) (/ height 180.0)))
                   (w (round (* 320 scale)))
                   (h (round (* 180 scale))))
        (format "%d %d %d %d %d %d %d %d"
                (+ left (/ (- width w) 2)) (+ top (/ (- height h) 2)) w h
                left top width height)))))

(defun wt-window-area (buffer)
  "The text area of the window showing BUFFER, as ImageMagick geometry."
  (pcase-let ((`(,left ,top ,right ,bottom)
               (window-inside-absolute-pixel-edges (get-buffer-window buffer 'visible))))
    (format "%dx%d+%d+%d" (- right left) (- bottom top) left top)))

(defun wt-frame-area (frame)
  "FRAME's area on the screen, as ImageMagick geometry."
  (pcase-let ((`(,left ,top ,right ,bottom) (frame-edges frame 'outer-edges)))
    (format "%dx%d+%d+%d" (- right left) (- bottom top) left top)))

(defun wt-notes ()
  "What each window showing the player's buffer but not its picture displays.
Lines of \"GEOMETRY TEXT\", the text being what that window shows
for the buffer's first character."
  (let ((picture (get-buffer-window wt-buffer 'visible)))
    (substring-no-properties
     (mapconcat
      (lambda (window)
        (pcase-let ((`(,left ,top ,right ,bottom) (window-inside-absolute-pixel-edges window))
                    (display (get-char-property 1 'display window)))
          (format "%dx%d+%d+%d %s" (- right left) (- bottom top) left top
                  (if (stringp display) (string-trim display) "(no text)"))))
      (delq picture (get-buffer-window-list wt-buffer nil 'visible))
      "\n"))))

(defvar wt-child-selected nil
  "The child frame that was once the selected frame, if any.")

(defun wt-watch-selection (&rest _)
  "Note when a child frame is the selected frame."
  (when (frame-parent (selected-frame))
    (setq wt-child-selected (format "%s" (selected-frame)))))

(add-hook 'pre-command-hook #'wt-watch-selection)
(add-hook 'post-command-hook #'wt-watch-selection)
(run-with-timer 0.1 0.1 #'wt-watch-selection)

(defun wt-centre (buffer)
  "The screen point at the middle of BUFFER's window's top-left quarter."
  (pcase-let ((`(,left ,top ,right ,bottom)
               (window-inside-absolute-pixel-edges (get-buffer-window buffer 'visible))))
    (format "%d %d" (+ left (/ (- right left) 4)) (+ top (/ (- bottom top) 4)))))

(defun wt-right-window ()
  "The right-hand window of a frame split side by side, made if need be."
  (delete-other-windows)
  (split-window-right))

(defun wt-open-way (way file)
  "Play FILE at 30 s the way WAY names, in the right half of a split frame.
WAY is `open-at', `link' (an Org link followed from notes on the
left), `bookmark' (a bookmark made at 30 s, its player gone) or
`resume' (reopened after being left at 30 s).  Keys go on to the
window on the left."
  (wt-focus wt-first)
  (switch-to-buffer "*notes*")
  (let ((right (wt-right-window)))
    (pcase way
      ('open-at
       (setq wt-buffer (with-selected-window right (quor-video-mpv-open-at file 30))))
      ('link
       (require 'org)
       (org-mode)
       (setq wt-buffer (progn (org-link-open-from-string
                               (format "[[quor-video:%s::00:00:30.000]]" file))
                              (quor-video-mpv--playing-buffer file))))
      ('bookmark
       (setq wt-buffer (progn (bookmark-jump
                               `("wt" (filename . ,file) (quor-video-mpv-seconds . 30)
                                 (handler . quor-video-mpv-bookmark-jump))
                               (lambda (buffer) (set-window-buffer right buffer)))
                              (quor-video-mpv--playing-buffer file))))
      ('resume
       (let ((quor-video-mpv-resume t))
         (quor-video-mpv--note-position file 30)
         (setq wt-buffer (with-selected-window right (quor-video-mpv-open file))))))
    (set-window-buffer right wt-buffer)
    (select-window (frame-first-window))
    t))

(defun wt-facts (file output)
  "What the accessors say of FILE played with OUTPUT, once it plays, paused.
Every accessor but the image, which only images have."
  (let* ((quor-video-mpv-output output)
         (buffer (quor-video-mpv-open file))
         (deadline (+ (float-time) 10)))
    (while (and (not (eq (quor-video-mpv-state buffer) 'playing)) (< (float-time) deadline))
      (sit-for 0.05))
    (with-current-buffer buffer
      (quor-video-mpv-toggle-pause)
      (while (and (not (eq (quor-video-mpv-state buffer) 'paused)) (< (float-time) deadline))
        (sit-for 0.05)))
    (prog1 (format "%S" (list (quor-video-mpv-state buffer) (quor-video-mpv-failure buffer)
                              (quor-video-mpv-file buffer) (quor-video-mpv-duration buffer)
                              (quor-video-mpv-picture buffer) (quor-video-mpv-video-size buffer)
                              (quor-video-mpv-tags buffer)))
      (kill-buffer buffer))))

(defvar wt-popup nil "A child frame over the picture, as completion popups are.")

(defun wt-popup ()
  "Open a green child frame over the picture; return its area on the screen."
  (pcase-let ((`(,left ,top . ,_) (window-inside-pixel-edges (get-buffer-window wt-buffer))))
    (with-current-buffer (get-buffer-create " popup")
      (setq mode-line-format nil))
    (setq wt-popup (make-frame `((parent-frame . ,wt-first) (minibuffer . nil)
                                 (left . ,(+ left 40)) (top . ,(+ top 40)) (width . 12) (height . 4)
                                 (background-color . "green") (undecorated . t)
                                 (no-accept-focus . t) (no-focus-on-map . t)
                                 (vertical-scroll-bars . nil) (left-fringe . 0) (right-fringe . 0))))
    (set-window-buffer (frame-root-window wt-popup) " popup")
    (redisplay t)
    (pcase-let ((`(,left ,top ,right ,bottom)
                 (window-inside-absolute-pixel-edges (frame-root-window wt-popup))))
      (format "%dx%d+%d+%d" (- right left) (- bottom top) left top))))

(defvar wt-gap 0 "The longest time, in seconds, no timer ran since `wt-heartbeat'.")
(defvar wt-beat nil "The heartbeat timer.")

(defun wt-heartbeat ()
  "Note from now on the longest time Emacs ran no timer, in `wt-gap'."
  (when wt-beat (cancel-timer wt-beat))
  (let ((last (float-time)))
    (setq wt-gap 0
          wt-beat (run-with-timer 0 0.05 (lambda ()
                                           (let ((now (float-time)))
                                             (setq wt-gap (max wt-gap (- now last))
                                                   last now))))))
  t)

(defun wt-said (regexp)
  "How many lines of *Messages* match REGEXP."
  (with-current-buffer "*Messages*"
    (how-many regexp (point-min) (point-max))))
EOF

# A failed check is counted, and the checks go on.
set +e
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# ev LISP: what Emacs answers, printed; nothing when it is gone or hangs
# (more than $patience seconds, 20 unless set).
ev() { timeout "${patience:-20}" emacsclient -s "$sock" --eval "$1" 2>>"$work/client.log" || true; }
# evs LISP: the same for a string, without its quotes.
evs() { ev "$1" | sed 's/^"\(.*\)"$/\1/'; }
# wait_for WHAT LISP [SECONDS]: waits up to SECONDS (10) for LISP to give t.
wait_for() {
  tries=0
  until [ "$(ev "$2")" = t ]; do
    if [ -n "$emacs_pid" ] && ! kill -0 "$emacs_pid" 2>/dev/null; then
      fail "$1: Emacs is gone"; return 1
    fi
    sleep 0.2; tries=$((tries + 1))
    if [ "$tries" -ge $((${3:-10} * 5)) ]; then fail "$1"; return 1; fi
  done
  pass "$1"
}
shot() { import -window root "$shots/$1.png"; }
# click [XDOTOOL-ARGS]: one click of the left button, never taken with
# the click before it for a double click (Emacs's double-click-time is
# 0.5 s, libmpv's 0.3 s): it waits until 0.6 s have passed since that one.
last_click=0
click() {
  while [ "$(date +%s%N | cut -c1-13)" -lt $((last_click + 600)) ]; do sleep 0.05; done
  xdotool "$@" click 1
  last_click=$(date +%s%N | cut -c1-13)
}

# rgb FILE X,Y...: each point's colour as "R G B", a line each.
rgb() {
  file=$1; shift
  format=
  for point in "$@"; do
    format="$format%[fx:round(255*p{$point}.r)] %[fx:round(255*p{$point}.g)] %[fx:round(255*p{$point}.b)]\n"
  done
  convert "$file" -format "$format" info:
}
# count FILE COLOUR [GEOMETRY]: the pixels near COLOUR, within GEOMETRY.
count() {
  if [ $# -gt 2 ]; then set -- "$1" "$2" -crop "$3" +repage; else set -- "$1" "$2"; fi
  file=$1 colour=$2; shift 2
  convert "$file" "$@" -fuzz 15% -fill black +opaque "$colour" -fill white -opaque "$colour" \
    -format '%[fx:round(mean*w*h)]' info:
}
# judge FILE X Y W H AX AY AW AH: "ok" when FILE shows the clip's picture
# at X Y W H, black bars around it within the area AX AY AW AH; else what
# is wrong.
judge() {
  file=$1 x=$2 y=$3 w=$4 h=$5 ax=$6 ay=$7 aw=$8 ah=$9
  # Quarters' middles, corners 4 pixels in, and bars' middles and 4
  # pixels out of the picture where they are wide enough to look at.
  set -- red $((x + w / 4)),$((y + h / 4)) red $((x + 4)),$((y + 4)) \
    blue $((x + 3 * w / 4)),$((y + h / 4)) blue $((x + w / 4)),$((y + 3 * h / 4)) \
    blue $((x + 3 * w / 4)),$((y + 3 * h / 4)) blue $((x + w - 5)),$((y + 4)) \
    blue $((x + 4)),$((y + h - 5)) blue $((x + w - 5)),$((y + h - 5))
  if [ $((x - ax)) -ge 8 ]; then
    set -- "$@" black $(((ax + x) / 2)),$((y + h / 2)) black $((x - 4)),$((y + h / 2)) \
      black $(((x + w + ax + aw) / 2)),$((y + h / 2)) black $((x + w + 3)),$((y + h / 2))
  fi
  if [ $((y - ay)) -ge 8 ]; then
    set -- "$@" black $((x + w / 2)),$(((ay + y) / 2)) black $((x + w / 2)),$((y - 4)) \
      black $((x + w / 2)),$(((y + h + ay + ah) / 2)) black $((x + w / 2)),$((y + h + 3))
  fi
  expected= points=
  while [ $# -gt 0 ]; do expected="$expected $1"; points="$points $2"; shift 2; done
  # shellcheck disable=SC2086
  rgb "$file" $points | awk -v expected="$expected" -v points="$points" '
    BEGIN { split(expected, want, " "); split(points, at, " ") }
    { seen = ($1 >= 190 && $2 <= 70 && $3 <= 70) ? "red" \
           : ($3 >= 190 && $1 <= 70 && $2 <= 70) ? "blue" \
           : ($1 <= 40 && $2 <= 40 && $3 <= 40) ? "black" : "other"
      if (seen != want[NR]) { bad = bad sprintf(" %s at %s is %s (%s %s %s);", want[NR], at[NR], seen, $1, $2, $3) } }
    END { print (bad == "" ? "ok" : "wrong:" bad) }'
}
# placed NAME: the picture is where the window showing the buffer is
# (wt-buffer, or the Lisp expression $pb), within a few looks: libmpv
# follows the child frame on its own thread.
placed() {
  tries=0
  while :; do
    sleep 0.4
    rect=$(evs "(wt-picture-rect ${pb:-})")
    shot "$1"
    if ! kill -0 "$emacs_pid" 2>/dev/null; then
      fail "$1: Emacs is gone"; return 1
    elif [ "$rect" = none ] || [ -z "$rect" ]; then
      verdict="no window shows the buffer"
    elif [ "$(evs "(wt-picture-rect ${pb:-})")" != "$rect" ]; then
      verdict="the windows were still changing"
    else
      # shellcheck disable=SC2086
      verdict=$(judge "$shots/$1.png" $rect)
    fi
    if [ "$verdict" = ok ]; then pass "$1: the picture is at $rect"; return 0; fi
    tries=$((tries + 1))
    if [ "$tries" -ge 8 ]; then fail "$1: expected at $rect: $verdict"; return 1; fi
  done
}
# unseen NAME [GEOMETRY]: no red or blue on the screen (within GEOMETRY).
unseen() {
  name=$1; shift
  shot "$name"
  red=$(count "$shots/$name.png" red "$@") blue=$(count "$shots/$name.png" blue "$@")
  if [ "$red" = 0 ] && [ "$blue" = 0 ]; then pass "$name: no picture${1:+ in $1}"
  else fail "$name: $red red and $blue blue pixels${1:+ in $1}"; fi
}
# canvases: the child frames' X windows, and libmpv's, that exist.
canvases() { xwininfo -root -tree | grep -c -e 'quor-video-mpv canvas' -e '"mpv")' || true; }
# no_stray WHAT: no child frame nor libmpv window is left.
no_stray() {
  tries=0
  while [ "$(canvases)" != 0 ]; do
    sleep 0.2; tries=$((tries + 1))
    if [ "$tries" -ge 25 ]; then
      fail "$1: X windows left:"; xwininfo -root -tree | grep -e 'canvas' -e 'mpv'; return 1
    fi
  done
  pass "$1: no X window left"
}
# map_state: the child frame's map state, as xwininfo says it.
map_state() {
  id=$(xwininfo -root -tree | grep 'quor-video-mpv canvas' | awk '{ print $1 }' | head -n 1)
  if [ -n "$id" ]; then xwininfo -id "$id" | sed -n 's/.*Map State: //p'; else echo none; fi
}
# mpv_window: libmpv's X window in the child frame of wt-long's player.
mpv_window() {
  xwininfo -children -id "$(ev '(frame-parameter (quor-video-mpv--window-output-frame
                                  (quor-video-mpv--session-output
                                   (buffer-local-value (quote quor-video-mpv--session) wt-long)))
                                 (quote window-id))' | tr -d '"')" | awk '/"mpv"\)/ { print $1 }'
}
# mpv_window_state: its map state and size, as "IsViewable 468x576".
mpv_window_state() {
  xwininfo -id "$(mpv_window)" | awk '/Map State:/ { state = $3 } /Width:/ { w = $2 }
    /Height:/ { h = $2 } END { print state " " w "x" h }'
}
# canvas_size: the size of wt-long's child frame, as "468x576".
canvas_size() {
  evs '(let ((frame (quor-video-mpv--window-output-frame
                     (quor-video-mpv--session-output
                      (buffer-local-value (quote quor-video-mpv--session) wt-long)))))
         (format "%dx%d" (frame-pixel-width frame) (frame-pixel-height frame)))'
}
alive() { kill -0 "$1" 2>/dev/null && [ "$(ev t)" = t ]; }
# key KEY...: types KEY...; Emacs answers the next question once it has
# taken them.
key() { xdotool key --delay 60 "$@"; ev t >/dev/null; }
# switch_to NAME: C-x b NAME RET.
switch_to() { key ctrl+x b; xdotool type --delay 20 "$1"; key Return; }
threads() { ls "/proc/$1/task" | wc -l; }

start_emacs() {
  rm -f "$sock"
  QUOR_TEST_MODULE=$module QUOR_WT_SOCKET=$sock \
    emacs -Q -L "$src" -l "$work/helper.el" >"$work/emacs.log" 2>&1 &
  emacs_pid=$!
  wait_for "Emacs answers" t 20
}

# --- One Emacs: placement, hiding, two windows and frames, input, saving.
start_emacs
ev '(set-frame-size nil 960 640 t)' >/dev/null
ev "(wt-open \"$clip\")" >/dev/null
wait_for "the clip plays" '(eq (wt-state) (quote playing))'
placed whole-window

# Placement after each change a user makes.
key ctrl+x 2
placed split-below
notes=$(evs '(wt-notes)')
case $notes in
  *"picture is in the other window"*) pass "the window below says where the picture is" ;;
  *) fail "the window below says where the picture is: $notes" ;;
esac
unseen split-below-other "${notes%% *}"
key ctrl+u 6 ctrl+x asciicircum
placed window-enlarged
key ctrl+x 1
placed other-windows-deleted
key ctrl+x 3
placed split-right
notes=$(evs '(wt-notes)')
case $notes in
  *"picture is in the other window"*) pass "the window on the right says where the picture is" ;;
  *) fail "the window on the right says where the picture is: $notes" ;;
esac
unseen split-right-other "${notes%% *}"
key ctrl+x 0
placed window-deleted
ev '(message "one\ntwo\nthree\nfour\nfive")' >/dev/null
placed echo-area-grown
key ctrl+g
placed echo-area-back
xdotool windowsize "$(evs '(frame-parameter nil (quote outer-window-id))')" 720 520
placed frame-resized
key ctrl+x ctrl+plus
wait_for "the text is scaled" '(= (buffer-local-value (quote text-scale-mode-amount) wt-buffer) 1)'
placed text-scaled
key ctrl+x ctrl+0
key f
wait_for "f fills the screen" '(eq (frame-parameter nil (quote fullscreen)) (quote fullboth))'
placed fullscreen
key f
wait_for "f again brings the frame back" '(null (frame-parameter nil (quote fullscreen)))'
placed fullscreen-back
ev '(tab-bar-mode 1)' >/dev/null
placed tab-bar
ev '(tab-bar-mode -1)' >/dev/null
placed tab-bar-gone

# No window shows the buffer: hidden and paused; shown again, it plays.
switch_to '*scratch*'
wait_for "hidden, the video pauses" \
  '(and (eq (wt-state) (quote paused)) (null (get-buffer-window wt-buffer t)))'
unseen hidden
state=$(map_state)
if [ "$state" = IsUnMapped ]; then pass "the child frame is unmapped"
else fail "the child frame is unmapped: its map state is $state"; fi
key ctrl+x b Return
wait_for "shown again, it plays" '(eq (wt-state) (quote playing))'
state=$(map_state)
if [ "$state" = IsViewable ]; then pass "the child frame is mapped again"
else fail "the child frame is mapped again: its map state is $state"; fi
placed shown-again

# A popup made as a child frame, as completion popups are, stays over
# the picture: opened over it, and when the picture is shown again.
popup=$(evs '(wt-popup)')
# on_top NAME: the popup covers its area, green.
on_top() {
  tries=0
  while :; do
    shot "$1"
    green=$(count "$shots/$1.png" lime "$popup")
    total=$(echo "$popup" | awk -F'[x+]' '{ print $1 * $2 }')
    if [ "$green" -ge $((total * 9 / 10)) ]; then pass "$1: the popup is over the picture"; return 0; fi
    tries=$((tries + 1))
    if [ "$tries" -ge 10 ]; then fail "$1: $green of $total pixels of the popup are green"; return 1; fi
    sleep 0.2
  done
}
on_top popup-opened
switch_to '*scratch*'
wait_for "hidden with a popup open, it pauses" '(eq (wt-state) (quote paused))'
key ctrl+x b Return
wait_for "shown again under a popup, it plays" '(eq (wt-state) (quote playing))'
placed_rect=$(evs '(wt-picture-rect)')
on_top popup-kept
ev '(delete-frame wt-popup)' >/dev/null
placed popup-gone

# Another frame, beside the first: the picture goes where the buffer is
# shown.
xdotool windowsize "$(evs '(frame-parameter wt-first (quote outer-window-id))')" 720 520
ev '(progn (setq wt-second (make-frame (quote ((left . 760) (top . 120) (width . 48) (height . 20)
                                                  (tool-bar-lines . 0) (menu-bar-lines . 0)
                                                  (vertical-scroll-bars))))))
           (wt-focus wt-second))' >/dev/null
wait_for "the second frame is shown" '(eq (frame-visible-p wt-second) t)'
switch_to "$(evs '(buffer-name wt-buffer)')"
ev '(wt-focus wt-first)' >/dev/null
switch_to '*scratch*'
wait_for "the buffer shows in the second frame alone" \
  '(equal (mapcar (function window-frame) (get-buffer-window-list wt-buffer nil t)) (list wt-second))'
placed second-frame
first=$(evs '(wt-frame-area wt-first)')
unseen second-frame-first "$first"
# The frame holding the picture goes, another being left: libmpv's window
# goes with it, the player first.
ev '(wt-focus wt-second)' >/dev/null
key ctrl+x 5 0
wait_for "the second frame is deleted" '(not (frame-live-p wt-second))'
if alive "$emacs_pid" && [ "$(ev '(buffer-live-p wt-buffer)')" = t ]; then
  pass "Emacs and the player's buffer outlive the frame that held the picture"
else
  fail "Emacs and the player's buffer outlive the frame that held the picture"
fi
# The player goes on in a new one, drawing into a child frame of the frame
# left, hidden until the buffer is shown: one libmpv window, not two.
wait_for "the player goes on, hidden" '(and (memq (wt-state) (quote (paused playing))) t)'
count=$(xwininfo -root -tree | grep -c '("x11" "mpv")' || true)
if [ "$count" = 1 ] && [ "$(map_state)" != IsViewable ]; then
  pass "the frame that held the picture deleted: one libmpv window left, the new player's, unmapped"
else
  fail "the frame that held the picture deleted: $count libmpv windows, map state $(map_state)"
  xwininfo -root -tree | grep -e 'canvas' -e 'mpv'
fi
ev '(wt-focus wt-first)' >/dev/null
switch_to "$(evs '(buffer-name wt-buffer)')"
wait_for "shown again in the first frame, it plays" '(eq (wt-state) (quote playing))'
placed back-in-first-frame

# Input: the pointer is libmpv's on the picture, the keyboard the notes'.
key ctrl+x 3
key ctrl+x o
switch_to '*notes*'
ev "(progn (setq wt-long (with-selected-window (next-window) (quor-video-mpv-open \"$clips/long.mp4\")))
           t)" >/dev/null
wait_for "a second video plays on the left" '(eq (wt-state wt-long) (quote playing))'
placed_long=$(evs '(wt-centre wt-long)')
xdotool mousemove ${placed_long% *} ${placed_long#* }
# The first clicks are libmpv's: its window covers the child frame.
tries=0
until [ "$(mpv_window_state)" = "IsViewable $(canvas_size)" ]; do
  sleep 0.2; tries=$((tries + 1))
  if [ "$tries" -ge 50 ]; then
    fail "libmpv's window covers the child frame: $(mpv_window_state), not $(canvas_size)"; break
  fi
done
[ "$tries" -lt 50 ] && pass "libmpv's window covers the child frame"
wait_for "libmpv knows the pointer is over its window" \
  '(and (cdr (assoc "hover" (quor-video-mpv--native-get-property (quor-video-mpv-player wt-long) "mouse-pos"))) t)'
click
wait_for "a click on the picture pauses" '(eq (wt-state wt-long) (quote paused))'
xdotool type --delay 30 'typed after a click'
wait_for "typed into the notes" '(equal (with-current-buffer "*notes*" (buffer-string)) "typed after a click")'
click
wait_for "another click resumes" '(eq (wt-state wt-long) (quote playing))'
click
wait_for "paused again" '(eq (wt-state wt-long) (quote paused))'
# Far enough from both ends of the ten seconds for the wheel's 5 s.
ev '(with-current-buffer wt-long (quor-video-mpv-seek-to 2.5))' >/dev/null
wait_for "paused at 2.5 s" '(< (abs (- (quor-video-mpv-position wt-long) 2.5)) 0.1)'
xdotool click 4
wait_for "the wheel up seeks 5 s forward" '(< (abs (- (quor-video-mpv-position wt-long) 7.5)) 0.3)'
xdotool click 5
wait_for "the wheel down seeks 5 s back" '(< (abs (- (quor-video-mpv-position wt-long) 2.5)) 0.3)'
# Before libmpv maps its window, and while it follows a new size, the
# child frame itself is under the pointer: it does what libmpv does. Long
# after, a bare child frame means libmpv's window is not there: libmpv
# makes it anew, and where that does not help either, images take over.
long_mpv=$(mpv_window)
xdotool windowunmap "$long_mpv"
tries=0
until [ "$(mpv_window_state)" != "IsViewable $(canvas_size)" ] || [ "$tries" -ge 25 ]; do
  sleep 0.2; tries=$((tries + 1))
done
xdotool click 4
wait_for "the wheel up on the child frame seeks 5 s forward" \
  '(< (abs (- (quor-video-mpv-position wt-long) 7.5)) 0.3)'
xdotool click 5
wait_for "the wheel down on the child frame seeks 5 s back" \
  '(< (abs (- (quor-video-mpv-position wt-long) 2.5)) 0.3)'
click
wait_for "a click on the child frame resumes" '(eq (wt-state wt-long) (quote playing))'
click
wait_for "another pauses" '(eq (wt-state wt-long) (quote paused))'
tries=0
until [ "$(mpv_window_state)" = "IsViewable $(canvas_size)" ]; do
  sleep 0.2; tries=$((tries + 1))
  if [ "$tries" -ge 25 ]; then fail "libmpv's window comes back: $(mpv_window_state)"; break; fi
done
[ "$tries" -lt 25 ] && pass "libmpv's window comes back, made anew: $(mpv_window)"
xdotool windowunmap "$(mpv_window)"
wait_for "the new window has been there a while" \
  '(> (- (float-time) (quor-video-mpv--window-output-mended
                       (quor-video-mpv--session-output
                        (buffer-local-value (quote quor-video-mpv--session) wt-long))))
      quor-video-mpv--window-follow-time)'
click
wait_for "gone again, the picture goes on as images" '(and (quor-video-mpv-image wt-long) t)'
xdotool type --delay 30 ' and over the picture'
wait_for "keys went to the notes" \
  '(equal (with-current-buffer "*notes*" (buffer-string)) "typed after a click and over the picture")' ||
  echo "  the notes hold \"$(evs '(with-current-buffer "*notes*" (buffer-string))')\""
child=$(ev 'wt-child-selected')
if [ "$child" = nil ] && [ "$(ev '(eq (window-buffer) (get-buffer "*notes*"))')" = t ]; then
  pass "the child frame was never selected"
else
  fail "the child frame was never selected: $child, $(ev '(selected-window)')"
fi
ev '(kill-buffer wt-long)' >/dev/null
if alive "$emacs_pid" && [ "$(canvases)" = 2 ]; then
  pass "killing a player's buffer takes its X windows"
else
  fail "killing a player's buffer takes its X windows: $(canvases) left"
fi

# `s' saves the frame on show at the video's size.
key ctrl+x 1
switch_to "$(evs '(buffer-name wt-buffer)')"
wait_for "the clip plays again" '(eq (wt-state) (quote playing))'
key space
wait_for "paused" '(eq (wt-state) (quote paused))'
key s
key ctrl+a ctrl+k
xdotool type --delay 20 "$work/saved.ppm"
key Return
tries=0
until [ -s "$work/saved.ppm" ] || [ "$tries" -ge 25 ]; do sleep 0.2; tries=$((tries + 1)); done
if [ -s "$work/saved.ppm" ]; then
  size=$(identify -format '%w %h' "$work/saved.ppm")
  verdict=$(judge "$work/saved.ppm" 0 0 320 180 0 0 320 180)
  if [ "$size" = "320 180" ] && [ "$verdict" = ok ]; then
    pass "s saves the frame: 320x180, red top-left quarter"
  else
    fail "s saves the frame: $size, $verdict"
  fi
else
  fail "s saves the frame: no file"
fi

# Killing the buffer on show leaves nothing behind.
key ctrl+x k Return
wait_for "the buffer is killed" '(not (buffer-live-p wt-buffer))'
no_stray "killed buffer"

# A frame saved while the video plays is the frame its name and its link
# name: libmpv's window hands no frame over, and the one rendered aside
# takes a while to come.
ev "(wt-open \"$clips/ticks.mp4\")" >/dev/null
wait_for "the ticking clip plays" '(and (eq (wt-state) (quote playing)) (> (quor-video-mpv-position wt-buffer) 1))'
# tick FILE: the frame FILE shows, by where its bright column is.
tick() {
  convert "$1" -crop 320x1+0+90 +repage -colorspace gray -depth 8 gray:- | od -An -v -tu1 |
    tr -s ' ' '\n' | awk 'NF && $1 + 0 > max { max = $1 + 0; x = n } NF { n++ } END { print x }'
}
# agrees WHAT FILE SECONDS...: FILE's frame is within one of each of SECONDS.
agrees() {
  what=$1 file=$2; shift 2
  frame=$(tick "$file")
  for seconds in "$@"; do
    if [ -z "$frame" ] || [ "$(echo "$frame $seconds" | awk '{ d = $1 - $2 * 30; print (d < -1.01 || d > 1.01) }')" != 0 ]; then
      fail "$what: frame $frame, named at $*"; return 1
    fi
  done
  pass "$what: frame $frame, named at $*"
}
# seconds TEXT: the first time HH.MM.SS.mmm or HH:MM:SS.mmm in TEXT, in seconds.
seconds() {
  echo "$1" | sed -n 's/.*\([0-9][0-9]\)[.:]\([0-9][0-9]\)[.:]\([0-9][0-9]\.[0-9][0-9]*\).*/\1 \2 \3/p' | head -n 1 |
    awk '{ print $1 * 3600 + $2 * 60 + $3 }'
}
# Two players of their own start, one to render the frame and one to
# encode it: on a busy machine that takes longer than other answers.
patience=60
notes=$(evs "(with-current-buffer (find-file-noselect \"$work/notes.org\")
               (quor-video-mpv-insert-frame)
               (buffer-string))")
patience=
image=$(echo "$notes" | sed -n 's/.*\[\[file:\([^]]*\.png\)\]\].*/\1/p')
link=$(echo "$notes" | sed -n 's/.*\[\[quor-video:[^]]*::\([0-9:.]*\)\].*/\1/p')
if [ -s "$work/$image" ]; then
  agrees "C-c v i while playing" "$work/$image" "$(seconds "$image")" "$(seconds "$link")"
else
  fail "C-c v i while playing: no frame in $notes"
fi
key s
wait_for "s asks for a name" '(and (active-minibuffer-window) t)'
proposed=$(evs '(with-selected-window (active-minibuffer-window) (minibuffer-contents))')
key Return
tries=0
until [ -s "$proposed" ] || [ "$tries" -ge 25 ]; do sleep 0.2; tries=$((tries + 1)); done
if [ -s "$proposed" ]; then agrees "s while playing" "$proposed" "$(seconds "${proposed##*/}")"
else fail "s while playing: nothing saved as $proposed"; fi
ev '(progn (kill-buffer wt-buffer)
           (with-current-buffer "notes.org" (set-buffer-modified-p nil) (kill-buffer)))' >/dev/null
no_stray "the ticking clip closed"

# The accessors answer the same whatever the output; rotated video is
# upright with both.
for degrees in 0 90 180 270; do
  window=$(evs "(wt-facts \"$clips/corner-$degrees.mp4\" (quote window))")
  image=$(evs "(wt-facts \"$clips/corner-$degrees.mp4\" (quote image))")
  case $degrees in 90|270) size="(180 . 320)" ;; *) size="(320 . 180)" ;; esac
  if [ "$window" = "$image" ] && [ "${window#*"$size"}" != "$window" ]; then
    pass "turned $degrees degrees, both outputs say $window"
  else
    fail "turned $degrees degrees: the window output says $window, images $image, upright is $size"
  fi
done
no_stray "the turned clips closed"

# --- Where libmpv cannot open its output (libplacebo refuses the
# software renderer Xvfb has, and the X11 output is not offered), images
# show, said once for two players.
ev '(advice-add (quote quor-video-mpv-output-options) :filter-return
                (lambda (options)
                  (mapcar (lambda (option)
                            (if (equal (car option) "vo") (cons "vo" "gpu-next") option))
                          options))
                (quote ((name . wt-no-x11))))' >/dev/null
ev "(wt-open \"$clip\")" >/dev/null
wait_for "it plays with images" '(and (eq (wt-state) (quote playing)) (quor-video-mpv-image wt-buffer) t)'
ev "(progn (setq wt-long (with-selected-window (split-window) (quor-video-mpv-open \"$clips/long.mp4\"))) t)" >/dev/null
wait_for "another plays with images" '(and (eq (wt-state wt-long) (quote playing)) (quor-video-mpv-image wt-long) t)'
said=$(ev '(wt-said "Showing video as images")')
if [ "$said" = 1 ]; then pass "the fall-back is said once"; else fail "the fall-back is said once: $said times"; fi
ev '(delete-other-windows (get-buffer-window wt-buffer))' >/dev/null
tries=0
while :; do
  area=$(evs '(wt-window-area wt-buffer)')
  shot fallback
  red=$(count "$shots/fallback.png" red "$area") blue=$(count "$shots/fallback.png" blue "$area")
  if [ "$red" -gt 1000 ] && [ "$blue" -gt 3000 ]; then pass "the image shows ($red red, $blue blue pixels)"; break; fi
  tries=$((tries + 1))
  if [ "$tries" -ge 10 ]; then fail "the image shows: $red red, $blue blue pixels in $area"; break; fi
  sleep 0.2
done
ev '(progn (advice-remove (quote quor-video-mpv-output-options) (quote wt-no-x11))
           (kill-buffer wt-long) (kill-buffer wt-buffer))' >/dev/null
no_stray "after the fall-back"

# --- Every way of opening shows the picture, every time. libmpv watches
# the child frame's window to follow its size, and took its mapping for
# its own window's until it first drew: a child frame shown meanwhile
# left libmpv's window unmapped, and the picture black, for good.
cp "$clips/corner-long.mp4" "$work/first.mp4"
cp "$clips/corner-long.mp4" "$work/second.mp4"
for way in open-at link bookmark resume; do
  ev "(wt-open-way (quote $way) \"$work/first.mp4\")" >/dev/null
  wait_for "opened by $way, it plays" '(eq (wt-state) (quote playing))'
  placed "way-$way"
  ev '(kill-buffer wt-buffer)' >/dev/null
done
mkdir "$work/list"
cp "$clips/corner-long.mp4" "$work/list/a.mp4"
cp "$clips/corner-long.mp4" "$work/list/b.mp4"
ev "(progn (delete-other-windows) (wt-open \"$work/list\"))" >/dev/null
wait_for "a folder plays its first file" '(eq (wt-state) (quote playing))'
placed way-folder
ev '(with-current-buffer wt-buffer (quor-video-mpv-next-file))' >/dev/null
wait_for "N plays the next file" \
  '(and (eq (wt-state) (quote playing)) (string-suffix-p "b.mp4" (quor-video-mpv-file wt-buffer)))'
placed way-next-file
ev "(progn (setq wt-long (with-selected-window (split-window-right) (quor-video-mpv-open \"$work/second.mp4\")))
           t)" >/dev/null
wait_for "a second player beside the first plays" '(eq (wt-state wt-long) (quote playing))'
pb=wt-long placed way-second-player
placed way-first-player-beside
ev '(progn (kill-buffer wt-long) (kill-buffer wt-buffer))' >/dev/null
# As a note-taker does all day: the same video, again and again.
black=0 i=1
while [ "$i" -le 10 ]; do
  ev "(wt-open-way (quote open-at) \"$work/first.mp4\")" >/dev/null
  wait_for "open $i of 10 plays" '(eq (wt-state) (quote playing))' || break
  placed "again-$i" || black=$((black + 1))
  ev '(kill-buffer wt-buffer)' >/dev/null
  i=$((i + 1))
done
if [ "$black" = 0 ]; then pass "ten opens in a row, ten pictures"
else fail "ten opens in a row: $black without their picture"; fi
no_stray "every way of opening"

# --- Sixteen players in a row; then an X error Emacs catches.
before=$(threads "$emacs_pid")
i=0
while [ "$i" -lt 16 ]; do
  ev "(wt-open \"$clip\")" >/dev/null
  wait_for "player $((i + 1)) of 16 plays" '(eq (wt-state) (quote playing))' || break
  ev '(kill-buffer wt-buffer)' >/dev/null
  i=$((i + 1))
done
tries=0
while [ "$(threads "$emacs_pid")" -gt "$before" ] && [ "$tries" -lt 25 ]; do
  sleep 0.2; tries=$((tries + 1))
done
after=$(threads "$emacs_pid")
if [ "$after" -le "$before" ]; then pass "threads: $before before, $after after"
else fail "threads: $before before, $after after"; fi
no_stray "sixteen players"
# The geometry asked for after it is a round trip: Emacs has the error
# by the time it answers.
ev '(progn (x-send-client-message nil 123456789 nil "FOO" 32 (quote (1)))
           (frame-edges nil (quote outer-edges)))' >/dev/null
if alive "$emacs_pid"; then pass "an X error after the last player leaves Emacs alive"
else fail "an X error after the last player leaves Emacs alive"; grep -i 'x error' "$work/emacs.log"; fi

# --- libmpv's core busy for seconds drawing subtitles no one can draw
# cheaply (an embedded track, which no check before loading sees): Emacs
# stays the user's, and q stops the player. (Subtitles beside a video are
# checked before loading, so this track travels inside the file.)
{
  printf '[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n\n[V4+ Styles]\n'
  printf 'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n'
  printf 'Style: Default,DejaVu Sans,18,&H0000FFFF,&H000000FF,&H00FF0000,&H80000000,1,0,0,0,100,100,0,0,1,2,1,2,10,10,10,1\n\n[Events]\n'
  printf 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n'
  for i in $(seq 30); do
    printf 'Dialogue: 0,0:00:00.00,0:01:00.00,Default,,0,0,0,,{\\blur50\\bord60\\shad40\\fs300}Boom %d\n' "$i"
  done
} > "$work/subtitles.ass"
heavy=$work/heavy.mkv
ffmpeg -v error -y -i "$clips/long.mp4" -i "$work/subtitles.ass" -map 0 -map 1 -c copy -c:s ass -disposition:s:0 default "$heavy"
rm "$work/subtitles.ass"
ev '(wt-heartbeat)' >/dev/null
ev "(wt-open \"$heavy\")" >/dev/null
sleep 8
gap=$(ev 'wt-gap')
[ "$(ev '(quor-video-mpv--get (buffer-local-value (quote quor-video-mpv--session) wt-buffer) "sid")')" = 1 ] ||
  fail "heavy subtitles: the subtitle track is on"
# Reads at a load or an end still wait for libmpv's core, a fraction of
# a second each, the loop's looks no more than 0.1 s: 0.2 to 0.4 s in
# all on an idle machine, where waiting as long as libmpv takes held
# Emacs for 5 s; the bound leaves room for a machine busy with more.
if [ -n "$gap" ] && awk "BEGIN { exit !($gap < 2.5) }"; then
  pass "heavy subtitles: Emacs ran its timers, at most $gap s apart"
else
  fail "heavy subtitles: Emacs was held for ${gap:-ever} s"
fi
key q
if wait_for "q stops the player drawing heavy subtitles" '(not (buffer-live-p wt-buffer))' 15; then
  alive "$emacs_pid" || fail "Emacs lives after q on heavy subtitles"
fi
no_stray "heavy subtitles"

# --- C-x C-c while a video plays.
ev "(wt-open \"$clip\")" >/dev/null
wait_for "the clip plays before C-x C-c" '(eq (wt-state) (quote playing))'
key ctrl+x ctrl+c
tries=0
while kill -0 "$emacs_pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
if kill -0 "$emacs_pid" 2>/dev/null; then
  fail "C-x C-c: Emacs still runs after 10 s"
  kill -9 "$emacs_pid"
else
  status=0
  wait "$emacs_pid" || status=$?
  if [ "$status" = 0 ] && ! grep -q -e 'Fatal error' -e 'X Error' "$work/emacs.log"; then
    pass "C-x C-c: Emacs exits cleanly"
  else
    fail "C-x C-c: exit status $status"; tail -n 5 "$work/emacs.log"
  fi
fi
emacs_pid=
no_stray "C-x C-c"

# --- A daemon whose X frame closes; it lives on and plays again.
rm -f "$sock"
QUOR_TEST_MODULE=$module emacs -Q --daemon="$sock" -L "$src" -l "$work/helper.el" \
  >"$work/emacs.log" 2>&1 || true
emacs_pid=$(ev '(emacs-pid)')
x_frame='(car (cl-remove-if-not (lambda (f) (and (eq (framep f) (quote x)) (not (frame-parent f)))) (frame-list)))'
for round in first second; do
  timeout 60 emacsclient -s "$sock" -c >/dev/null 2>&1 &
  client=$!
  wait_for "$round client frame" "(and $x_frame t)"
  ev "(wt-open \"$clip\" $x_frame)" >/dev/null
  wait_for "the daemon's $round frame plays" '(eq (wt-state) (quote playing))'
  placed "daemon-$round"
  if [ "$round" = second ]; then break; fi
  key ctrl+x ctrl+c
  tries=0
  while kill -0 "$client" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
  if kill -0 "$client" 2>/dev/null; then fail "C-x C-c closes the client frame"; kill "$client"; fi
  wait "$client" 2>/dev/null || true
  # The player goes on in a new one, as images, until the file finds no
  # graphical frame to show its video in.
  wait_for "the daemon lives on, its player ended with the frame" '(null (quor-video-mpv-player wt-buffer))'
  alive "$emacs_pid" || fail "the daemon lives on"
  no_stray "the daemon's frame closed"
done
ev '(kill-emacs)' >/dev/null
tries=0
while kill -0 "$emacs_pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
if kill -0 "$emacs_pid" 2>/dev/null || grep -q -e 'Fatal error' -e 'X Error' "$work/emacs.log"; then
  fail "the daemon ends cleanly while it plays"; tail -n 5 "$work/emacs.log"
else
  pass "the daemon ends cleanly while it plays"
fi
no_stray "the daemon ended"
emacs_pid=

if [ "$failures" -gt 0 ]; then
  echo "window-output: $failures checks failed"
  grep -v -E 'ALSA|pw.conf|VDPAU' "$work/emacs.log" | tail -n 20
  exit 1
fi
echo "window-output: ok"
