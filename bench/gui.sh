#!/bin/sh
# The graphical player against mpv's own window, in one command:
#
#   sh bench/gui.sh
#
# Builds the module into build-bench/gui-module, makes the clips with FFmpeg
# into build-bench/gui-clips (once), then under Xvfb plays each case in
# emacs-gtk (bench/gui.el) and, right after it, the same clips at the same
# window size in `mpv --no-config --vo=x11 --ao=null --hwdec=no`, RUNS
# times in turn (default 2), and prints one Markdown table of the medians.
# Every run waits WARMUP seconds (2) and measures MEASURE seconds (10).
# The raw results stay in build-bench/gui-results.txt. It installs
# nothing: it names what is missing.
#
# To measure a setting of the player: CASES names the cases to run
# (default "1080p60 720p30 two idle"), and GUI_BENCH_SETUP is a Lisp form
# each Emacs evaluates before it opens the clips, e.g.
#   CASES=1080p60 GUI_BENCH_SETUP='(setq quor-video-mpv-adaptive-size nil)' sh bench/gui.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUOR_BENCH_BUILD:-$root/build-bench}
runs=${RUNS:-2}
warmup=${WARMUP:-2}
measure=${MEASURE:-10}
clips=$build/gui-clips
module=$build/gui-module/quor-video-mpv.so
results=$build/gui-results.txt

if [ -z "${GUI_BENCH_INNER:-}" ]; then
  missing=
  need() {  # need COMMAND DEBIAN-PACKAGE
    command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
  }
  need mpv mpv
  need ffmpeg ffmpeg
  need xvfb-run xvfb
  need xauth xauth
  need xwininfo x11-utils
  need cmake cmake
  need c++ g++
  need pkg-config pkg-config
  if ! command -v emacs >/dev/null 2>&1 ||
     [ "$(emacs -Q --batch --eval '(princ (featurep (quote gtk)))' 2>/dev/null)" != t ]; then
    missing="$missing emacs-gtk"
  fi
  pkg-config --exists mpv 2>/dev/null || missing="$missing libmpv-dev"
  if [ -n "$missing" ]; then
    echo "bench/gui.sh needs these Debian packages:$missing" >&2
    echo "  apt-get install$missing" >&2
    exit 1
  fi

  cmake -S "$root" -B "$build/gui-module" -DCMAKE_BUILD_TYPE=Release \
    -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build/gui-module" -j2 >/dev/null

  # Long enough for the hidden case: shown for the warm-up, hidden for
  # another, then measured; plus start-up and a margin. testsrc2 moves, so
  # every frame differs.
  seconds=$((2 * warmup + measure + 6))
  mkdir -p "$clips"
  clip() {  # clip NAME SIZE RATE SECONDS
    [ -s "$clips/$1.mp4" ] || {
      echo "making $clips/$1.mp4" >&2
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=$2:rate=$3" -t "$4" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clips/$1.tmp.mp4"
      mv "$clips/$1.tmp.mp4" "$clips/$1.mp4"
    }
  }
  clip "1080p60-${seconds}s" 1920x1080 60 "$seconds"
  clip "720p30-${seconds}s" 1280x720 30 "$seconds"
  clip 720p30-2s 1280x720 30 2
  # The player shows a file it plays already again rather than opening it
  # twice: the second of two players gets a copy.
  [ -s "$clips/720p30-${seconds}s-copy.mp4" ] ||
    cp "$clips/720p30-${seconds}s.mp4" "$clips/720p30-${seconds}s-copy.mp4"

  # Two 1920x1080 windows side by side, plus Emacs's header and mode
  # lines. A display numbered below 10: mpv counts only those as local,
  # and uses shared memory (as on a desktop) only for a local display. No
  # reset of the server when the last client leaves: the next case's
  # Emacs could come during the reset and find no display.
  GUI_BENCH_INNER=1 GUI_BENCH_SECONDS=$seconds exec xvfb-run -a -n 1 \
    -s "-screen 0 3900x1200x24 -noreset" sh "$0" "$@"
fi

long=$clips/1080p60-${GUI_BENCH_SECONDS}s.mp4
mid=$clips/720p30-${GUI_BENCH_SECONDS}s.mp4
mid_copy=$clips/720p30-${GUI_BENCH_SECONDS}s-copy.mp4
short=$clips/720p30-2s.mp4
size=1920x1080
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
children=
cleanup() {
  for pid in $children; do
    kill "$pid" 2>/dev/null || :
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "bench/gui.sh: $*" >&2
  exit 1
}

# The GTK accessibility bridge only slows start-up under Xvfb.
export NO_AT_BRIDGE=1
emacs -Q --batch -L "$root" \
  --eval "(setq byte-compile-dest-file-function (lambda (_) \"$work/gui.elc\"))" \
  -f batch-byte-compile "$root/bench/gui.el" 2>"$work/compile.log" ||
  { cat "$work/compile.log" >&2; fail "cannot compile bench/gui.el"; }

# emacs_case NAME CASE CLIP...: one Emacs run, its result line appended to
# $results as "NAME emacs KEY=VALUE...".
emacs_case() {
  name=$1 case=$2
  shift 2
  rm -f "$work/result"
  GUI_BENCH_CASE=$case GUI_BENCH_CLIPS="$*" GUI_BENCH_SIZE=$size \
    GUI_BENCH_WARMUP=$warmup GUI_BENCH_MEASURE=$measure \
    GUI_BENCH_OUT=$work/result GUI_BENCH_MODULE=$module \
    timeout -k 5 $((3 * warmup + measure + 60)) \
    emacs -Q -L "$root" -l "$work/gui.elc" >"$work/emacs.log" 2>&1 &
  children=$!
  status=0
  wait "$children" || status=$?
  children=
  [ -s "$work/result" ] || {
    tail -20 "$work/emacs.log" >&2
    [ "$status" = 124 ] && fail "$name: Emacs timed out without reporting"
    fail "$name: Emacs exited with status $status without reporting"
  }
  grep -q '^error=' "$work/result" && fail "$name: $(cat "$work/result")"
  echo "$name emacs $(cat "$work/result")" >>"$results"
}

ticks() {  # ticks PID...: user plus system clock ticks of the processes
  for pid; do
    # The fields after the command name, which may hold spaces.
    sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
  done | awk '{ sum += $1 } END { print sum }'
}

# mpv_case NAME CLIP...: mpv plays each clip in a window of $size, side by
# side; their CPU over the measured seconds and, from mpv itself
# (bench/gui-mpv.lua), its dropped frames, appended to $results as
# "NAME mpv KEY=VALUE...".
mpv_case() {
  name=$1
  shift
  x=0 n=0 pids=
  rm -f "$work"/mpv?
  for clip; do
    n=$((n + 1))
    mpv --no-config --vo=x11 --ao=null --hwdec=no --no-border --quiet \
      --geometry="$size+$x+0" --script="$root/bench/gui-mpv.lua" \
      --script-opts="gui-bench-out=$work/mpv$n,gui-bench-warmup=$warmup,gui-bench-measure=$measure" \
      "$clip" >"$work/mpv$n.log" 2>&1 &
    pids="$pids $!"
    children=$pids
    x=$((x + ${size%x*}))
  done
  sleep "$warmup"
  for pid in $pids; do
    [ -d "/proc/$pid" ] || { cat "$work"/mpv?.log >&2; fail "$name: mpv stopped during the warm-up"; }
  done
  windows=$(xwininfo -root -tree | grep -c " (\"x11\" \"mpv\")  $size+" || :)
  [ "$windows" = "$n" ] || { xwininfo -root -tree | grep mpv >&2; fail "$name: mpv's windows are not $size"; }
  before=$(ticks $pids) start=$(date +%s.%N)
  sleep "$measure"
  after=$(ticks $pids) end=$(date +%s.%N)
  # mpv's script counts from its own start, a little after the shell's.
  for _ in $(seq 50); do
    [ "$(cat "$work"/mpv? 2>/dev/null | wc -l)" = "$n" ] && break
    sleep 0.1
  done
  kill $pids
  wait $pids 2>/dev/null || :
  children=
  drops=$(cat "$work"/mpv? 2>/dev/null | awk '{ d += $4 - $1 + $5 - $2; f += $6 - $3 } END { if (NR) print d "/" f }')
  [ -n "$drops" ] || fail "$name: mpv's script wrote no counters"
  echo "$name mpv cpu=$(echo "$before $after $start $end $hz" |
    awk '{ printf "%.3f", 100 * ($2 - $1) / $5 / ($4 - $3) }') drops=$drops" >>"$results"
}

: >"$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$runs"); do
  # Each Emacs case and the mpv case it is compared with run next to each
  # other, so a busy moment of the machine falls on both.
  for case in ${CASES:-1080p60 720p30 two idle}; do
    printf '\rrun %s of %s: %-8s ' "$run" "$runs" "$case" >&2
    case $case in
      1080p60) emacs_case 1080p60 play "$long"; mpv_case 1080p60 "$long" ;;
      720p30) emacs_case 720p30 play "$mid"; mpv_case 720p30 "$mid" ;;
      two) emacs_case two two "$mid" "$mid_copy"; mpv_case two "$mid" "$mid_copy" ;;
      idle)
        emacs_case paused paused "$mid"
        emacs_case ended ended "$short"
        emacs_case hidden hidden "$mid" ;;
      *) fail "no case $case" ;;
    esac
  done
done
printf '\r%40s\r' '' >&2
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The table: per case, the median over the runs of each figure.
awk -v measure="$measure" '
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function add(key, value) { runs[key] = runs[key] " " value }
  function field(name,    i, kv) {
    for (i = 3; i <= NF; i++) {
      split($i, kv, "=")
      if (kv[1] == name) return kv[2]
    }
    return ""
  }
  $2 == "emacs" {
    seconds = field("seconds")
    players = split(field("shown"), shown, "/")
    for (p = 1; p <= players; p++) add($1 " fps" p, shown[p] / seconds)
    split(field("vo-drops"), vo, "/"); split(field("decoder-drops"), dec, "/")
    split(field("played"), played, "/")
    drops = frames = 0
    for (p = 1; p <= players; p++) { drops += vo[p] + dec[p]; frames += played[p] }
    add($1 " drops", drops); add($1 " drop%", frames ? 100 * drops / frames : 0)
    add($1 " cpu", field("cpu")); add($1 " main", field("main"))
    split(field("latency"), latency, "/")
    add($1 " mean", latency[1]); add($1 " p95", latency[2])
    add($1 " drawn", field("drawn"))
    count[$1] = players; last[$1] = field("cpu")
    if (!($1 in order)) { order[$1] = ++cases; name[cases] = $1 }
  }
  $2 == "mpv" {
    add($1 " mpv", field("cpu")); add($1 " ratio", last[$1] / field("cpu"))
    split(field("drops"), d, "/"); add($1 " mpv drops", d[1] "")
  }
  END {
    title["1080p60"] = "1080p60 at 1920x1080"
    title["720p30"] = "720p30 at 1920x1080"
    title["two"] = "two 720p30, each at 1920x1080"
    title["paused"] = "paused (720p30 at 1920x1080)"
    title["ended"] = "ended (720p30 at 1920x1080)"
    title["hidden"] = "hidden (720p30)"
    print "| case | frames shown/s | picture drawn at | libmpv drops (% of frames) | Emacs CPU % | main thread % | mpv CPU % | mpv drops | Emacs / mpv | latency mean / p95 ms |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (c = 1; c <= cases; c++) {
      k = name[c]
      if (k == "paused" || k == "ended" || k == "hidden") {
        printf "| %s | - | - | %g (%.1f %%) | %.2f | %.2f | - | - | - | - |\n", title[k],
          median(runs[k " drops"]), median(runs[k " drop%"]), median(runs[k " cpu"]), median(runs[k " main"])
        continue
      }
      fps = ""
      for (p = 1; p <= count[k]; p++) fps = fps (p > 1 ? " / " : "") sprintf("%.1f", median(runs[k " fps" p]))
      printf "| %s | %s | %.0f %% | %g (%.1f %%) | %.1f | %.1f | %.1f | %g | %.2f | %.1f / %.1f |\n",
        title[k], fps, median(runs[k " drawn"]), median(runs[k " drops"]), median(runs[k " drop%"]),
        median(runs[k " cpu"]), median(runs[k " main"]), median(runs[k " mpv"]),
        median(runs[k " mpv drops"]), median(runs[k " ratio"]),
        median(runs[k " mean"]), median(runs[k " p95"])
    }
  }' "$results"
echo
echo "Medians of $runs runs of $measure s after $warmup s of warm-up. $(nproc) cores;" \
  "load average (1, 5, 15 min) before: $load_before, after: $load_after."
echo "$(emacs --version | head -1), $(mpv --version | head -1 | cut -d' ' -f1-2), raw results in $results"
