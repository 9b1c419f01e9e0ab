#!/bin/sh
# The main job: installs what building and playing need, if missing (not
# the test tools: see test.sh), builds the module into build/
# and plays FILE, or a short generated clip with picture and sound.
# With a display, the player opens in a graphical Emacs; without one, a
# batch Emacs plays it through the same frame loop, prints progress and
# events, and keeps a few frames as images under build/frames/.
# Usage: scripts/play.sh [FILE]
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build

sh "$repo/scripts/deps.sh" play

cmake -S "$repo" -B "$build" -DQUOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target quor-video-mpv -j "$(nproc)"

file=${1:-}
if [ -z "$file" ]; then
  file=$build/demo.mp4
  if [ ! -s "$file" ]; then
    ffmpeg -nostdin -loglevel error -y \
      -f lavfi -i testsrc2=size=640x360:rate=30 \
      -f lavfi -i sine=frequency=440:sample_rate=48000 \
      -t 5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$build/demo.tmp.mp4"
    mv "$build/demo.tmp.mp4" "$file"
  fi
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  QUOR_PLAY_FILE=$file exec emacs -Q -L "$repo" -l quor-video-mpv \
    --eval '(quor-video-mpv-open (getenv "QUOR_PLAY_FILE"))'
fi
exec emacs -Q --batch -L "$repo" -l "$repo/scripts/play-batch.el" "$file" "$build/frames"
