#!/bin/sh
# Emacs must exit at once, cleanly, when it is told to while a video
# plays: logging out, closing the terminal, `kill PID` and stopping a
# daemon send SIGTERM or SIGHUP, and Ctrl-C in batch sends SIGINT. Emacs
# handles those by running kill-emacs from the signal handler, so the
# player's exit code may run while a libmpv call is in progress.
#
# Opens a clip in a graphical Emacs under Xvfb and sends SIGTERM at 20
# moments spread over the first 3 s after opening, and SIGHUP at 10; then
# plays in batch Emacs (the main job's batch player) and sends SIGINT and
# SIGTERM at 10 moments each. Every time, Emacs must be gone within 3 s,
# not killed by a signal of its own (an abort or a crash), and must not
# report a fatal error. Last, both Emacsen call kill-emacs themselves at 5
# moments each: players are left to the process exit, and that must be as
# clean.
# Usage: signal-exit.sh SOURCE-DIR MODULE CLIP
set -eu
src=$1 module=$2 clip=$3

# Where it cannot run, it says why and exits with 77, which CTest counts as
# skipped.
skip() { echo "SKIP: $*"; exit 77; }
if [ -z "${QUOR_SIGNAL_INNER:-}" ]; then
  for program in xvfb-run xauth; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
  [ "$(emacs -Q --batch --eval "(princ (fboundp 'x-create-frame))")" = t ] ||
    skip "this Emacs has no window system (such as Debian's emacs-nox)"
  QUOR_SIGNAL_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" sh "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# start MODE: starts an Emacs playing the clip, in the background.
start() {
  rm -f "$work/opened"
  if [ "$1" = gui ]; then
    QUOR_TEST_MODULE=$module QUOR_CLIP=$clip QUOR_OPENED=$work/opened \
      emacs -Q -L "$src" -l quor-video-mpv --eval "$exit_later" --eval '(progn
        (setq quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
              quor-video-mpv-resume nil)
        (quor-video-mpv-open (getenv "QUOR_CLIP"))
        (write-region "" nil (getenv "QUOR_OPENED")))' >"$work/log" 2>&1 &
  else
    # A shell starts background commands with SIGINT ignored; Emacs
    # must get it the way a terminal's Ctrl-C delivers it.
    QUOR_TEST_MODULE=$module \
      env --default-signal=INT emacs -Q --batch -L "$src" \
      --eval '(setq quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
                    quor-video-mpv-resume nil)' \
      --eval "$exit_later" \
      -l "$src/scripts/play-batch.el" "$clip" "$work/frames" >"$work/log" 2>&1 &
  fi
  pid=$!
}

# opened MODE: true once the Emacs started has opened the clip.
opened() {
  if [ "$1" = gui ]; then [ -e "$work/opened" ]
  else grep -q "event: (:event start-file)" "$work/log"
  fi
}

# run MODE SIGNAL DELAY: plays, sends SIGNAL DELAY seconds after opening,
# and checks how Emacs ends.
run() {
  mode=$1 signal=$2 delay=$3
  # EXIT: Emacs calls kill-emacs itself, the delay after it starts playing.
  exit_later=nil
  if [ "$signal" = EXIT ]; then
    exit_later="(progn (require 'quor-video-mpv)
                  (advice-add 'quor-video-mpv-open :after
                              (lambda (&rest _) (run-at-time $delay nil #'kill-emacs 0))))"
  fi
  # Should Emacs fail to start at all, start it again.
  for attempt in 1 2 3; do
    start "$mode"
    waited=0
    until opened "$mode" || ! kill -0 "$pid" 2>/dev/null || [ "$waited" -gt 600 ]; do
      sleep 0.05; waited=$((waited + 1))
    done
    opened "$mode" && break
    kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    if [ "$attempt" = 3 ]; then
      echo "FAIL: $mode: Emacs did not open the clip"; cat "$work/log"
      failures=$((failures + 1)); return
    fi
  done
  sleep "$delay"
  if [ "$signal" = EXIT ]; then
    signal=none
  else
    kill -s "$signal" "$pid" 2>/dev/null || true
  fi
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 60 ]; do
    sleep 0.05; waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: $mode: $signal ${delay}s after opening: Emacs still runs after 3 s"
    kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    failures=$((failures + 1)); return
  fi
  status=0
  wait "$pid" || status=$?
  if [ "$status" -ge 128 ] || grep -q "Fatal error" "$work/log"; then
    echo "FAIL: $mode: $signal ${delay}s after opening: exit status $status"
    grep -v '^emacs(' "$work/log" | tail -n 5
    failures=$((failures + 1)); return
  fi
  echo "ok: $mode: $signal ${delay}s after opening: exit status $status"
}

delays() {  # N: N moments spread over 0 to 3 s
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "%.2f\n", 3 * i / (n - 1) }'
}

for delay in $(delays 20); do run gui TERM "$delay"; done
for delay in $(delays 10); do run gui HUP "$delay"; done
for delay in $(delays 10); do run batch INT "$delay"; done
for delay in $(delays 10); do run batch TERM "$delay"; done
for delay in $(delays 5); do run gui EXIT "$delay"; done
for delay in $(delays 5); do run batch EXIT "$delay"; done

if [ "$failures" -gt 0 ]; then
  echo "signal-exit: $failures runs failed"
  exit 1
fi
echo "signal-exit: ok"
