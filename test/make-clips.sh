#!/bin/sh
# Generates the media the test suites play, into the directory given.
set -eu
out=$1
mkdir -p "$out"
gen() {
  name=$1; shift
  [ -s "$out/$name" ] && return 0
  ffmpeg -nostdin -loglevel error -y "$@" "$out/$name.tmp.mp4"
  mv "$out/$name.tmp.mp4" "$out/$name"
}
# Pure green and pure blue, no audio: colour checks.
gen green.mp4 -f lavfi -i color=c=0x00FF00:size=320x180:rate=30 -t 1 \
  -c:v libx264 -pix_fmt yuv444p -qp 0
gen blue.mp4 -f lavfi -i color=c=0x0000FF:size=320x180:rate=30 -t 1 \
  -c:v libx264 -pix_fmt yuv444p -qp 0
# Colour bars: left half and right half differ.
gen bars.mp4 -f lavfi -i smptebars=size=320x180:rate=30 -t 1 \
  -c:v libx264 -pix_fmt yuv420p
# Ten seconds of picture and sound, with chapters' worth of length to seek in.
gen long.mp4 -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest
# Half a second: reaches its end quickly.
gen short.mp4 -f lavfi -i testsrc2=size=160x90:rate=30 -t 0.5 \
  -c:v libx264 -pix_fmt yuv420p
# A red top-left quarter on blue, as recorded, and stored turned by 90, 180
# and 270 degrees the way phones store portrait video (rotation metadata).
gen corner-0.mp4 -f lavfi \
  -i color=c=blue:size=320x180:rate=30,drawbox=x=0:y=0:w=160:h=90:color=red:t=fill \
  -t 1 -c:v libx264 -pix_fmt yuv444p -qp 0
# The same picture for 40 s in a single group of pictures: a start far in
# makes libmpv decode for a while before its first frame, as a lecture
# with sparse keyframes does.
gen corner-long.mp4 -f lavfi \
  -i color=c=blue:size=640x360:rate=30,drawbox=x=0:y=0:w=320:h=180:color=red:t=fill \
  -t 40 -c:v libx264 -pix_fmt yuv444p -qp 0 -g 1200
# A frame that says which it is: frame N has a bright column at x = N.
gen ticks.mp4 -f lavfi \
  -i "nullsrc=s=320x180:r=30:d=10,format=yuv444p,geq=lum='if(eq(X\,N)\,235\,16)':cb=128:cr=128" \
  -c:v libx264 -pix_fmt yuv444p -qp 0
# FFmpeg 6 and later ignore the "rotate" tag and take the rotation as an
# input option; both make the same files.
if ffmpeg -hide_banner -h full 2>/dev/null | grep -q -- -display_rotation; then
  for degrees in 90 180 270; do
    gen corner-$degrees.mp4 -display_rotation:v:0 "$degrees" -i "$out/corner-0.mp4" -c copy
  done
else
  for degrees in 90 180 270; do
    gen corner-$degrees.mp4 -i "$out/corner-0.mp4" -c copy -metadata:s:v:0 rotate=$degrees
  done
fi
# Sound alone, with tags, and the same with cover art.
if [ ! -s "$out/song.mp3" ]; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=6 \
    -metadata title="Quiet Song" -metadata artist="The Testers" -metadata album="Tones" \
    -c:a libmp3lame -q:a 6 "$out/song.tmp.mp3"
  mv "$out/song.tmp.mp3" "$out/song.mp3"
fi
if [ ! -s "$out/covered.mp3" ]; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=0xFF0000:size=64x64 -frames:v 1 \
    "$out/art.png"
  ffmpeg -nostdin -loglevel error -y -i "$out/song.mp3" -i "$out/art.png" -map 0 -map 1 \
    -c copy -id3v2_version 3 -disposition:v attached_pic "$out/covered.tmp.mp3"
  mv "$out/covered.tmp.mp3" "$out/covered.mp3"
fi
# Not media at all.
[ -s "$out/bogus.mp4" ] || echo "This is not a video." > "$out/bogus.mp4"
