#!/bin/sh
# Runs the fake-library suite (or the suites named) under valgrind memcheck
# and fails on any invalid access or definitely lost block that involves the
# module or the fake library. Emacs's own reports (its GC scans the stack)
# are not ours.
# Usage: valgrind-fake.sh EMACS TEST-DIR [SUITE.el...]
#        (environment as for the ERT suites; default suite fake-test.el)
set -eu
emacs=$1
dir=$2
shift 2
[ $# -gt 0 ] || set -- fake-test.el
for suite do
  set -- "$@" -l "$dir/$suite"
  shift
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT
valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --num-callers=40 --log-file="$log" \
  "$emacs" -Q --batch --module-assertions -L "$dir" "$@" -f ert-run-tests-batch-and-exit
# One report per blank-line separated block; keep those with our frames
# (the banner names the command line, whose paths may match too).
ours=$(awk '/^==[0-9]+== $/ { if (block ~ /(quor-video-mpv|fake-mpv|src\/[a-z-]+\.cpp)/ && block !~ /HEAP SUMMARY|LEAK SUMMARY|Command:/) print block; block=""; next }
            { block = block "\n" $0 }' "$log")
if [ -n "$ours" ]; then
  printf 'valgrind reports involving the module:\n%s\n' "$ours"
  exit 1
fi
grep -E "ERROR SUMMARY|definitely lost:" "$log" || true
echo "valgrind: no report involves the module or the fake library"
