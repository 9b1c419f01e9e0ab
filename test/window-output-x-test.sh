#!/bin/sh
# The window output where X goes against it, under an Xvfb server with two
# screens; Emacs must live through each. A buffer whose video libmpv draws
# into a window on screen 0 is shown in a frame on screen 1 (made with
# make-frame-on-display, or by a daemon's emacsclient -c -d), and a video
# is opened from such a frame: it plays there with images, which the
# screenshot of screen 1 shows (the clip is a red top-left quarter on
# blue). libmpv's own X connection is killed (xdotool windowkill on its
# window): the player says once that the picture was lost, and goes on
# with images, leaving no thread behind when it is killed. Emacs's own X
# connection killed still ends Emacs, as Emacs ends it.
# Usage: window-output-x-test.sh SOURCE-DIR MODULE CLIP-DIR
set -eu
src=$1 module=$2 clips=$3

tools="xdotool import convert xwininfo emacsclient timeout"
xvfb_screens="-screen 0 1280x800x24 -screen 1 1024x768x24"
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
sock=$work/server
emacs_pid= client=
trap 'for pid in $emacs_pid $client; do kill "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
clip=$clips/corner-long.mp4
# The other screen of the server xvfb-run started.
other=${DISPLAY%.*}.1

cat > "$work/helper.el" <<'EOF'
;;; helper.el --- what the checks ask of Emacs  -*- lexical-binding: t; -*-
(require 'cl-lib)
(require 'server)
(require 'quor-video-mpv)
(setq quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
      quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      quor-video-mpv-resume nil
      quor-video-mpv-resume-file (make-temp-file "wx-positions"))
(unless (daemonp)
  (setq server-name (getenv "QUOR_WX_SOCKET"))
  (server-start))

(defvar wx-buffer nil "The player buffer the checks look at.")

(defun wx-frame-on (display)
  "The first frame on DISPLAY that is no child frame."
  (cl-find-if (lambda (frame) (and (equal (frame-parameter frame 'display) display)
                                   (not (frame-parent frame))))
              (frame-list)))

(defun wx-show-only-in (frame)
  "Give FRAME the keyboard and show the player's buffer in it alone."
  (dolist (other (frame-list))
    (dolist (window (get-buffer-window-list wx-buffer nil other))
      (set-window-buffer window "*scratch*")))
  (select-frame-set-input-focus frame)
  (switch-to-buffer wx-buffer)
  t)

(defun wx-output ()
  "How the checked player shows its picture: window, image, or none."
  (let ((session (buffer-local-value 'quor-video-mpv--session wx-buffer)))
    (cond ((quor-video-mpv--window-output-p (quor-video-mpv--session-output session)) 'window)
          ((quor-video-mpv--image-output-p (quor-video-mpv--session-output session)) 'image)
          (t 'none))))

(defun wx-plays-as (output)
  "Non-nil when the checked player plays, its picture shown by OUTPUT."
  (and (eq (quor-video-mpv-state wx-buffer) 'playing)
       (eq (wx-output) output)
       (or (eq output 'window) (quor-video-mpv-image wx-buffer))
       t))

(defun wx-window-area ()
  "The text area of the window showing the checked buffer, as ImageMagick geometry."
  (redisplay t)
  (pcase-let ((`(,left ,top ,right ,bottom)
               (window-inside-absolute-pixel-edges (get-buffer-window wx-buffer 'visible))))
    (format "%dx%d+%d+%d" (- right left) (- bottom top) left top)))

(defun wx-said (regexp)
  "How many lines of *Messages* match REGEXP."
  (with-current-buffer "*Messages*"
    (how-many regexp (point-min) (point-max))))
EOF

set +e
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ev() { timeout 20 emacsclient -s "$sock" --eval "$1" 2>>"$work/client.log" || true; }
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
# count FILE COLOUR GEOMETRY: the pixels near COLOUR within GEOMETRY.
count() {
  convert "$1" -crop "$3" +repage -fuzz 15% -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info:
}
# shown WHAT SCREEN: the clip's red and blue show in the window of the
# checked buffer, on SCREEN (a display name), within a few looks.
shown() {
  tries=0
  while :; do
    area=$(evs '(wx-window-area)')
    import -display "$2" -window root "$work/shot.png"
    red=$(count "$work/shot.png" red "$area") blue=$(count "$work/shot.png" blue "$area")
    if [ "$red" -gt 1000 ] && [ "$blue" -gt 3000 ]; then
      pass "$1: the picture shows on $2 ($red red, $blue blue pixels)"; return 0
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 10 ]; then fail "$1: $red red, $blue blue pixels in $area on $2"; return 1; fi
    sleep 0.3
  done
}
# mpv_windows: libmpv's X windows on screen 0.
mpv_windows() { xwininfo -root -tree | awk '/"mpv"\)/ { print $1 }'; }
threads() { ls "/proc/$1/task" | wc -l; }
start_emacs() {
  rm -f "$sock"
  QUOR_TEST_MODULE=$module QUOR_WX_SOCKET=$sock \
    emacs -Q -L "$src" -l "$work/helper.el" >"$work/emacs.log" 2>&1 &
  emacs_pid=$!
  wait_for "Emacs answers" t 20
}
# stop_emacs: as C-x C-c does. A SIGTERM may land in Emacs 28's malloc or
# Xlib, and its handler then waits on itself for good.
stop_emacs() {
  ev '(kill-emacs)' >/dev/null
  tries=0
  while kill -0 "$emacs_pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
  if kill -0 "$emacs_pid" 2>/dev/null; then
    fail "Emacs ends when asked"; kill -9 "$emacs_pid"
  fi
  wait "$emacs_pid" 2>/dev/null
  emacs_pid=
}
# plays_on_screen_0 WHAT: a clip opened in the first frame plays with the
# window output.
plays_on_screen_0() {
  ev "(progn (select-frame-set-input-focus (wx-frame-on \"$DISPLAY\"))
             (setq wx-buffer (quor-video-mpv-open \"$clip\"))
             t)" >/dev/null
  wait_for "$1: the clip plays in libmpv's window on screen 0" '(wx-plays-as (quote window))' 20
}

# --- A frame on the other screen shows the buffer, or opens a video: X
# gives no window a parent on another screen, and libmpv's connection
# is to screen 0.
start_emacs
plays_on_screen_0 "make-frame-on-display"
ev "(progn (make-frame-on-display \"$other\") t)" >/dev/null
ev "(wx-show-only-in (wx-frame-on \"$other\"))" >/dev/null
wait_for "shown in a frame on $other, it plays there with images" '(wx-plays-as (quote image))' 20 &&
  shown "make-frame-on-display" "$other"
ev "(progn (kill-buffer wx-buffer)
           (select-frame-set-input-focus (wx-frame-on \"$other\"))
           (setq wx-buffer (quor-video-mpv-open \"$clip\"))
           t)" >/dev/null
wait_for "opened from a frame on $other, it plays with images" '(wx-plays-as (quote image))' 20 &&
  shown "opened on the other screen" "$other"
stop_emacs

rm -f "$sock"
QUOR_TEST_MODULE=$module emacs -Q --daemon="$sock" -L "$src" -l "$work/helper.el" \
  >"$work/emacs.log" 2>&1 || true
emacs_pid=$(ev '(emacs-pid)')
timeout 120 emacsclient -s "$sock" -c >/dev/null 2>&1 &
client=$!
wait_for "the daemon's frame on screen 0" "(and (wx-frame-on \"$DISPLAY\") t)"
plays_on_screen_0 "daemon"
timeout 120 emacsclient -s "$sock" -c -d "$other" >/dev/null 2>&1 &
wait_for "the daemon's frame on $other" "(and (wx-frame-on \"$other\") t)"
ev "(wx-show-only-in (wx-frame-on \"$other\"))" >/dev/null
wait_for "the daemon shows it in a frame on $other: it plays there with images" \
  '(wx-plays-as (quote image))' 20 && shown "daemon" "$other"
ev '(kill-emacs)' >/dev/null
wait "$client" 2>/dev/null
client= emacs_pid=

# --- libmpv's own X connection dies; Emacs's must still end Emacs.
start_emacs
before=$(threads "$emacs_pid")
plays_on_screen_0 "killed connection"
window=$(mpv_windows)
if [ -n "$window" ]; then
  xdotool windowkill "$window"
  wait_for "libmpv's connection killed, the clip plays on with images" '(wx-plays-as (quote image))' 20 &&
    shown "killed connection" "$DISPLAY"
  said=$(ev '(wx-said "picture of corner-long.mp4 was lost")')
  if [ "$said" = 1 ]; then pass "the lost picture is said once"
  else fail "the lost picture is said once: $said times"; fi
  ev '(kill-buffer wx-buffer)' >/dev/null
  tries=0
  while [ "$(threads "$emacs_pid")" -gt "$before" ] && [ "$tries" -lt 25 ]; do
    sleep 0.2; tries=$((tries + 1))
  done
  after=$(threads "$emacs_pid")
  if kill -0 "$emacs_pid" 2>/dev/null && [ "$after" -le "$before" ]; then pass "no thread left behind: $before before, $after after"
  else fail "no thread left behind: $before before, $after after"; fi
else
  fail "killed connection: libmpv has no window to kill"
fi
plays_on_screen_0 "Emacs's own connection killed"
xdotool windowkill "$(evs '(frame-parameter (wx-frame-on (getenv "DISPLAY")) (quote outer-window-id))')"
tries=0
while kill -0 "$emacs_pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
if kill -0 "$emacs_pid" 2>/dev/null; then
  fail "Emacs's own connection killed: Emacs still runs after 10 s"
  kill -9 "$emacs_pid"
else
  status=0
  wait "$emacs_pid" || status=$?
  # An Emacs built with GTK gives up there (it aborts, as it does without
  # a player): the module must neither keep it nor end it on a thread
  # of its own.
  if ! grep -q -i 'stack smashing' "$work/emacs.log"; then
    pass "Emacs's own connection killed: Emacs ends (exit status $status)"
  else
    fail "Emacs's own connection killed: exit status $status"; tail -n 5 "$work/emacs.log"
  fi
fi
emacs_pid=

if [ "$failures" -gt 0 ]; then
  echo "window-output-x: $failures checks failed"
  grep -v -E 'ALSA|pw.conf|VDPAU' "$work/emacs.log" | tail -n 20
  exit 1
fi
echo "window-output-x: ok"
