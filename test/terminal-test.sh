#!/bin/sh
# A terminal Emacs is never written over: Emacs -nw draws on the terminal,
# and the sound libraries libmpv opens (PipeWire, ALSA) print their
# complaints to fd 2, the same terminal, where no sound output opens.
#
# Plays a song in emacs -nw under script(1), the player's own choice of
# sound outputs, and looks at what reached the terminal: Emacs's screen,
# and no line from anything else.  Once with fd 2 the terminal, as a user
# has it; once with fd 2 a file, which must stay empty.
# Usage: terminal-test.sh SOURCE-DIR MODULE CLIPS
set -eu
src=$1 module=$2 clips=$3

command -v script >/dev/null || { echo "SKIP: script(1) is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Until the song has played a second, then out; the state it reached says
# that sound outputs were tried.
cat >"$work/play.el" <<EOF
;; -*- lexical-binding: t -*-
(setq quor-video-mpv-module-file "$module" quor-video-mpv-resume nil)
(require 'quor-video-mpv)
(let ((buffer (quor-video-mpv-open "$clips/song.mp3"))
      (deadline (+ (float-time) 20)))
  (run-at-time 0.1 0.1
               (lambda ()
                 (let ((position (quor-video-mpv-position buffer)))
                   (when (or (and position (> position 1)) (> (float-time) deadline)
                             (eq (quor-video-mpv-state buffer) 'failed))
                     (write-region (format "%s\n" (quor-video-mpv-state buffer)) nil
                                   "$work/state")
                     (kill-emacs 0))))))
EOF

status=0
for stderr in terminal file; do
  rm -f "$work/state" "$work/screen"
  redirect=""
  [ $stderr = file ] && redirect="2>'$work/stderr'"
  TERM=xterm timeout 60 script -q -e \
    -c "emacs -nw -Q -L '$src' -l '$work/play.el' $redirect" "$work/screen" \
    </dev/null >/dev/null 2>&1 || true
  state=$(cat "$work/state" 2>/dev/null || echo none)
  if [ "$state" != playing ]; then
    echo "FAIL ($stderr): the song ended in state $state, not playing"
    status=1
  fi
  # What libmpv's sound libraries say: PipeWire's "[W][time] pw.conf |",
  # ALSA's "ALSA lib file.c:line:(function)".
  if grep -a -E '\[[EWIDT]\]\[[0-9. ]+\]|ALSA lib ' "$work/screen" >"$work/found"; then
    echo "FAIL ($stderr): the terminal got lines that are not Emacs's:"
    sed 's/\x1b\[[0-9;]*m//g' "$work/found"
    status=1
  fi
  if [ $stderr = file ] && [ -s "$work/stderr" ]; then
    echo "FAIL: Emacs's fd 2 got:"
    cat "$work/stderr"
    status=1
  fi
done
[ $status = 0 ] && echo "PASS: a song played in a terminal Emacs, and only Emacs drew there"
exit $status
