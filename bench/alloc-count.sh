#!/bin/sh
# Counts the module's own allocations per frame once playback is steady.
#
#   sh bench/alloc-count.sh [BUILD-DIR]
#
# Plays a 300-frame clip in batch Emacs with bench/alloc-count.cpp
# preloaded, taking every frame through render-ppm and then render-raw, and
# counts the allocations whose caller is the module between the end of the
# second frame and the end of playback. Fails unless that count is 0, or if
# the set-up allocations (the render buffer) were not seen at all.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/bench/liballoc-count.so" ]; then
  cmake -S "$root" -B "$build" -DQUOR_BUILD_BENCH=ON -DQUOR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 >/dev/null
fi
clips=$build/bench/clips
mkdir -p "$clips"
width=1280 height=720
clip=$clips/${width}x${height}.mp4
[ -s "$clip" ] || ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i testsrc2=size=${width}x${height}:rate=30 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"

status=0
for kind in ppm raw; do
  log=$build/bench/alloc-$kind.log
  LD_PRELOAD=$build/bench/liballoc-count.so \
    emacs -Q --batch -l "$root/bench/module-loop.el" "$build/quor-video-mpv.so" \
    "$clip" $width $height $kind large mark >/dev/null 2>"$log" || {
    echo "alloc-count: the $kind run failed; see $log"; status=1; continue; }
  awk -v phase=0 -v kind=$kind -v buffer=$((width * 4 * height)) '
    # Phases: 0 up to the end of frame 2, 1 steady playback, 2 after it.
    /^quor-alloc / { count[phase]++; if ($3 == buffer) seen = 1; next }
    /^frame / { frames = $2; if (frames == 2) phase = 1; next }
    /^done$/ { phase = 2 }
    END {
      steady = frames - 2
      printf "%s: %d frames; module allocations: %d up to frame 2, %d in the %d frames after (%.3f per frame), %d after playback\n",
             kind, frames, count[0], count[1], steady, (steady > 0 ? count[1] / steady : -1), count[2]
      if (!seen) { print "  the render buffer allocation was not seen: the counter does not work"; exit 1 }
      if (frames < 300 || count[1] != 0) exit 1
    }' "$log" || status=1
done
exit $status
