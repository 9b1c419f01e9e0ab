#!/bin/sh
# Emacs must exit at once, cleanly, when it is told to while a video
# plays: logging out, closing the terminal, `kill PID` and stopping a
# daemon send SIGTERM or SIGHUP, and Ctrl-C in batch sends SIGINT. Emacs
# handles those by running kill-emacs from the signal handler, so the
# player's exit code may run while a libmpv call is in progress.
#
# Opens a clip in a graphical Emacs under Xvfb, libmpv drawing into a
# window of the frame, and sends SIGTERM at 20 moments spread over the
# first 3 s after opening, and SIGHUP at 10; the same at fewer moments
# with the picture shown as images; then plays in batch Emacs (the main
# job's batch player) and sends SIGINT and SIGTERM at 10 moments each.
# Every time, Emacs must be gone within 3 s, not killed by a signal of its
# own (an abort or a crash), and must not report a fatal error. Last, the
# Emacsen call kill-emacs themselves at a few moments each: players are
# left to the process exit, and that must be as clean.
#
# Both Emacsen hold garbage collection off. Emacs 28 itself aborts when
# such a signal arrives while it collects garbage, since kill-emacs then
# runs inside the collection: emacs -Q without this package, making
# garbage as fast as a video does, aborted on 23 of 25 SIGHUPs. That
# fault is Emacs's; this test is about what the module and the player do.
# Usage: signal-exit.sh SOURCE-DIR MODULE CLIP
set -eu
src=$1 module=$2 clip=$3

tools=""
. "$(dirname "$0")/under-xvfb.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# start MODE: starts an Emacs playing the clip, in the background; a
# graphical one shows the picture with $output.
start() {
  rm -f "$work/opened"
  if [ "$1" = gui ]; then
    QUOR_TEST_MODULE=$module QUOR_CLIP=$clip QUOR_OPENED=$work/opened QUOR_OUTPUT=$output \
      emacs -Q -L "$src" -l quor-video-mpv --eval "$exit_later" --eval '(progn
        (setq gc-cons-threshold most-positive-fixnum
              quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
              quor-video-mpv-output (intern (getenv "QUOR_OUTPUT"))
              quor-video-mpv-resume nil)
        (quor-video-mpv-open (getenv "QUOR_CLIP"))
        (write-region "" nil (getenv "QUOR_OPENED")))' >"$work/log" 2>&1 &
  else
    # A shell starts background commands with SIGINT ignored; Emacs
    # must get it the way a terminal's Ctrl-C delivers it.
    QUOR_TEST_MODULE=$module QUOR_OPENED=$work/opened \
      env --default-signal=INT emacs -Q --batch -L "$src" \
      --eval '(setq gc-cons-threshold most-positive-fixnum
                    quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
                    quor-video-mpv-resume nil)' \
      --eval "$exit_later" \
      -l "$src/scripts/play-batch.el" "$clip" "$work/frames" >"$work/log" 2>&1 &
  fi
  pid=$!
}

# opened MODE: true once the Emacs started has opened the clip.
opened() {
  if [ "$1" = gui ]; then [ -e "$work/opened" ]
  else [ -e "$work/opened" ] || grep -q "event: (:event start-file)" "$work/log"
  fi
}

# run MODE SIGNAL DELAY: plays, sends SIGNAL DELAY seconds after opening,
# and checks how Emacs ends.
run() {
  mode=$1 signal=$2 delay=$3
  what=$mode
  [ "$mode" = batch ] || what="$mode, $output"
  # EXIT: Emacs calls kill-emacs itself, the delay after it starts playing.
  exit_later=nil
  if [ "$signal" = EXIT ]; then
    exit_later="(progn (require 'quor-video-mpv)
                  (advice-add 'quor-video-mpv-open :after
                              (lambda (&rest _)
                                (write-region \"\" nil (getenv \"QUOR_OPENED\"))
                                (run-at-time $delay nil #'kill-emacs 0))))"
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
      echo "FAIL: $what: Emacs did not open the clip"; cat "$work/log"
      return 1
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
    stack=$(main_stack "$pid")
    kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    if emacs_own_deadlock "$stack"; then
      echo "again: $what: $signal ${delay}s after opening: Emacs deadlocked in" \
        "its own signal handler, the signal having landed in malloc or Xlib"
      return 2
    fi
    echo "FAIL: $what: $signal ${delay}s after opening: Emacs still runs after 3 s"
    echo "$stack"
    return 1
  fi
  status=0
  wait "$pid" || status=$?
  if [ "$status" -ge 128 ] || grep -q "Fatal error" "$work/log"; then
    echo "FAIL: $what: $signal ${delay}s after opening: exit status $status"
    grep -v '^emacs(' "$work/log" | tail -n 5
    return 1
  fi
  echo "ok: $what: $signal ${delay}s after opening: exit status $status"
}

# main_stack PID: the main thread's stack, when gdb is there to tell.
main_stack() {
  if command -v gdb >/dev/null; then
    gdb -p "$1" -batch -ex "thread 1" -ex "bt 80" 2>/dev/null | grep '^#'
  fi
}

# Emacs 28 runs kill-emacs inside its SIGTERM, SIGHUP and SIGINT handler,
# which takes the malloc and Xlib locks: a signal that lands while the
# main thread holds one of them deadlocks Emacs, with no module loaded
# (emacs -Q showing a new image 30 times a second hung so once in 40
# SIGTERMs, in free). The player's frames keep Emacs in both often.
# emacs_own_deadlock STACK: true when STACK is that: the frames the signal
# interrupted are in malloc, Xlib or XCB, and the handler's own frames
# touch neither libmpv nor the module.
emacs_own_deadlock() {
  printf '%s\n' "$1" | awk '
    /<signal handler called>/ { handler = 1; interrupted = 8; next }
    interrupted > 0 {
      interrupted--
      # malloc may be deeper, growing the heap: sbrk, brk.
      if (/malloc\.c| in (malloc|calloc|realloc|free|sbrk|brk|__default_morecore) \(|libX11|libxcb/) landed = 1
      next
    }
    !handler && /libmpv|quor-video-mpv/ { ours = 1 }
    END { exit !(landed && !ours) }'
}

# moment MODE SIGNAL DELAY: one run, tried again when Emacs deadlocked in
# its own handler, up to six times: a HUP just after opening, with images
# shown, finds Emacs in malloc about one time in five.
moment() {
  for try in 1 2 3 4 5 6; do
    result=0
    run "$@" || result=$?
    [ "$result" = 2 ] || break
  done
  [ "$result" = 0 ] || failures=$((failures + 1))
}

delays() {  # N: N moments spread over 0 to 3 s
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "%.2f\n", 3 * i / (n - 1) }'
}

output=window
for delay in $(delays 20); do moment gui TERM "$delay"; done
for delay in $(delays 10); do moment gui HUP "$delay"; done
for delay in $(delays 5); do moment gui EXIT "$delay"; done
output=image
for delay in $(delays 6); do moment gui TERM "$delay"; done
for delay in $(delays 4); do moment gui HUP "$delay"; done
for delay in $(delays 3); do moment gui EXIT "$delay"; done
for delay in $(delays 10); do moment batch INT "$delay"; done
for delay in $(delays 10); do moment batch TERM "$delay"; done
for delay in $(delays 5); do moment batch EXIT "$delay"; done

if [ "$failures" -gt 0 ]; then
  echo "signal-exit: $failures runs failed"
  exit 1
fi
echo "signal-exit: ok"
