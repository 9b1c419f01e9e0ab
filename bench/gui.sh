#!/bin/sh
# The graphical player, with each of its outputs, against mpv's own
# window, in one command:
#
#   sh bench/gui.sh
#
# Builds the module into build-bench/gui-module, makes the clips with FFmpeg
# into build-bench/gui-clips (once), then under Xvfb plays each case in
# emacs-gtk (bench/gui.el), once per output of the player named in OUTPUTS
# (default "window image", the values of `quor-video-mpv-output'), and
# right after them the same clips at the same window size in
# `mpv --no-config --vo=x11 --ao=null --hwdec=no`, RUNS times in turn
# (default 2), and prints one Markdown table of the medians. Every run
# waits WARMUP seconds (2) and measures MEASURE seconds (10). The raw
# results stay in build-bench/gui-results.txt. It installs nothing: it
# names what is missing.
#
# To measure a setting of the player: CASES names the cases to run
# (default "1080p60 720p30 two four idle"; idle is "paused ended hidden",
# each also a case of its own; "opens" opens a clip OPENS times, 100 by
# default, with both cores busy, and says how often its picture showed
# within a second), and GUI_BENCH_SETUP is a Lisp form each
# Emacs evaluates before it opens the clips, e.g.
#   CASES=1080p60 OUTPUTS=image GUI_BENCH_SETUP='(setq quor-video-mpv-adaptive-size nil)' sh bench/gui.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUOR_BENCH_BUILD:-$root/build-bench}
runs=${RUNS:-2}
warmup=${WARMUP:-2}
measure=${MEASURE:-10}
outputs=${OUTPUTS:-window image}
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
  need import imagemagick
  need emacsclient emacs-bin-common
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
  # Opened far in, in one group of pictures: libmpv decodes for a while
  # before its first frame, as with a lecture's sparse keyframes.
  [ -s "$clips/opens.mp4" ] || {
    echo "making $clips/opens.mp4" >&2
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -t 40 \
      -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 1200 "$clips/opens.tmp.mp4"
    mv "$clips/opens.tmp.mp4" "$clips/opens.mp4"
  }
  # The player shows a file it plays already again rather than opening it
  # twice: the second to fourth players get copies.
  for n in 2 3 4; do
    [ -s "$clips/720p30-${seconds}s-$n.mp4" ] ||
      cp "$clips/720p30-${seconds}s.mp4" "$clips/720p30-${seconds}s-$n.mp4"
  done

  # Two 1920x1080 windows side by side, plus Emacs's header and mode
  # lines; four 960x540 windows in two rows fit in 1920x1200 likewise. A
  # display numbered below 10: mpv counts only those as local, and uses
  # shared memory (as on a desktop) only for a local display. No reset of
  # the server when the last client leaves: the next case's Emacs could
  # come during the reset and find no display.
  GUI_BENCH_INNER=1 GUI_BENCH_SECONDS=$seconds exec xvfb-run -a -n 1 \
    -s "-screen 0 3900x1200x24 -noreset" sh "$0" "$@"
fi

long=$clips/1080p60-${GUI_BENCH_SECONDS}s.mp4
mid=$clips/720p30-${GUI_BENCH_SECONDS}s.mp4
mid2=$clips/720p30-${GUI_BENCH_SECONDS}s-2.mp4
mid3=$clips/720p30-${GUI_BENCH_SECONDS}s-3.mp4
mid4=$clips/720p30-${GUI_BENCH_SECONDS}s-4.mp4
short=$clips/720p30-2s.mp4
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

# emacs_case NAME CASE OUTPUT SIZE COLUMNS CLIP...: one Emacs run with
# `quor-video-mpv-output' at OUTPUT, each clip in a window whose body is
# SIZE, COLUMNS windows in a row; its result line appended to $results as
# "NAME OUTPUT KEY=VALUE...".
emacs_case() {
  name=$1 case=$2 output=$3 size=$4 columns=$5
  shift 5
  rm -f "$work/result"
  GUI_BENCH_CASE=$case GUI_BENCH_OUTPUT=$output GUI_BENCH_CLIPS="$*" \
    GUI_BENCH_SIZE=$size GUI_BENCH_COLUMNS=$columns \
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
    [ "$status" = 124 ] && fail "$name, $output: Emacs timed out without reporting"
    fail "$name, $output: Emacs exited with status $status without reporting"
  }
  grep -q '^error=' "$work/result" && fail "$name, $output: $(cat "$work/result")"
  echo "$name $output $(cat "$work/result")" >>"$results"
}

# emacs_cases NAME CASE SIZE COLUMNS CLIP...: emacs_case once per output.
emacs_cases() {
  name=$1 case=$2 size=$3 columns=$4
  shift 4
  for output in $outputs; do
    emacs_case "$name" "$case" "$output" "$size" "$columns" "$@"
  done
}

# opens_case OUTPUT: OPENS (100) times, with both cores kept busy, a
# player opens the same clip 30 s in, in the right half of a frame split
# in two, as a link does beside notes: how long from its first frame
# (the player says it plays) until its picture shows (libmpv's window
# mapped over the whole child frame, or the image displayed), looked at
# every 20 ms, how long from the open until then, and whether the screen
# then shows it rather than black; appended to $results as
# "opens OUTPUT KEY=VALUE...".
opens_case() {
  output=$1
  socket=$work/opens-server
  cat >"$work/opens.el" <<LISP
(require 'server)
(require 'quor-video-mpv)
(setq quor-video-mpv-module-file "$module" quor-video-mpv-output '$output
      quor-video-mpv-options '(("ao" . "null")) quor-video-mpv-resume nil
      server-name "$socket")
(menu-bar-mode -1) (tool-bar-mode -1) (scroll-bar-mode -1)
(set-frame-size nil 1600 900 t)
(split-window-right)
(server-start)
(defvar opens-buffer nil)
(defun opens-open ()
  (setq opens-buffer (with-selected-window (next-window)
                       (quor-video-mpv-open-at "$clips/opens.mp4" 30)))
  t)
(defun opens-canvas ()
  "Once the player plays: \"image\" for an image on show, else the child
frame's window id and size while it is mapped, else \"playing\"; nil before."
  (let ((output (quor-video-mpv--session-output
                 (buffer-local-value 'quor-video-mpv--session opens-buffer))))
    (when (eq (quor-video-mpv-state opens-buffer) 'playing)
      (or (if (not (quor-video-mpv--window-output-p output))
              (and (quor-video-mpv-image opens-buffer) "image")
            (let ((frame (quor-video-mpv--window-output-frame output)))
              (and (frame-visible-p frame)
                   (format "%s %dx%d" (frame-parameter frame 'window-id)
                           (frame-pixel-width frame) (frame-pixel-height frame)))))
          "playing"))))
(defun opens-area ()
  (let ((edges (window-inside-absolute-pixel-edges (get-buffer-window opens-buffer))))
    (format "%dx%d+%d+%d" (- (nth 2 edges) (nth 0 edges)) (- (nth 3 edges) (nth 1 edges))
            (nth 0 edges) (nth 1 edges))))
LISP
  NO_AT_BRIDGE=1 emacs -Q -L "$root" -l "$work/opens.el" >"$work/emacs.log" 2>&1 &
  emacs=$!
  children=$emacs
  ask() { timeout 30 emacsclient -s "$socket" --eval "$1" 2>/dev/null | sed 's/^"\(.*\)"$/\1/'; }
  tries=0
  until [ "$(ask t)" = t ]; do
    sleep 0.2; tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "opens, $output: Emacs does not answer"
  done
  busy=
  for _ in 1 2; do
    sh -c 'while :; do :; done' &
    busy="$busy $!"
  done
  children="$emacs$busy"
  times= totals= black=0
  for _ in $(seq "${OPENS:-100}"); do
    start=$(date +%s%N)
    ask '(opens-open)' >/dev/null
    shown= playing=
    while :; do
      canvas=$(ask '(opens-canvas)')
      case $canvas in
        nil|'') ;;
        *) [ -n "$playing" ] || playing=$(date +%s%N) ;;
      esac
      case $canvas in
        image) shown=$(date +%s%N) ;;
        nil|''|playing) ;;
        *) window=$(xwininfo -children -id "${canvas%% *}" 2>/dev/null | awk '/"mpv"\)/ { print $1; exit }')
           if [ -n "$window" ] &&
              [ "$(xwininfo -id "$window" | awk '/Map State:/ { s = $3 } /Width:/ { w = $2 }
                   /Height:/ { h = $2 } END { print s " " w "x" h }')" = "IsViewable ${canvas#* }" ]; then
             shown=$(date +%s%N)
           fi ;;
      esac
      [ -n "$shown" ] && break
      [ $(($(date +%s%N) - start)) -lt 10000000000 ] || { shown=never; break; }
      sleep 0.02
    done
    if [ "$shown" = never ]; then times="$times 10" totals="$totals 10"
    else
      times="$times $(echo "${playing:-$start} $shown" | awk '{ printf "%.3f", ($2 - $1) / 1e9 }')"
      totals="$totals $(echo "$start $shown" | awk '{ printf "%.3f", ($2 - $1) / 1e9 }')"
    fi
    # Not timed: the screen shows the picture, not black.
    lit=$(import -window root -crop "$(ask '(opens-area)')" +repage png:- 2>/dev/null |
      convert png:- -fuzz 10% -fill white +opaque black -fill black -opaque black \
        -format '%[fx:mean]' info: 2>/dev/null) || :
    awk -v lit="${lit:-0}" 'BEGIN { exit !(lit < 0.3) }' && black=$((black + 1))
    ask '(kill-buffer opens-buffer)' >/dev/null
  done
  kill $busy "$emacs" 2>/dev/null || :
  wait $busy "$emacs" 2>/dev/null || :
  children=
  echo "opens $output $(echo "$times" | awk -v black="$black" -v totals="$totals" '
    { for (i = 1; i <= NF; i++) { if ($i <= 1) fast++; if ($i > max) max = $i } }
    END { n = split(totals, t, " "); for (i = 1; i <= n; i++) if (t[i] > open) open = t[i]
          printf "opens=%d within1s=%d slowest=%.2f open=%.2f black=%d", NF, fast, max, open, black }')" >>"$results"
}

ticks() {  # ticks PID...: user plus system clock ticks of the processes
  for pid; do
    # The fields after the command name, which may hold spaces.
    sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
  done | awk '{ sum += $1 } END { print sum }'
}

# mpv_case NAME SIZE COLUMNS CLIP...: mpv plays each clip in a window of
# SIZE, COLUMNS windows in a row; their CPU over the measured seconds and,
# from mpv itself (bench/gui-mpv.lua), its counters, appended to $results
# as "NAME mpv KEY=VALUE...".
mpv_case() {
  name=$1 size=$2 columns=$3
  shift 3
  n=0 pids=
  rm -f "$work"/mpv?
  for clip; do
    x=$((n % columns * ${size%x*})) y=$((n / columns * ${size#*x}))
    n=$((n + 1))
    mpv --no-config --vo=x11 --ao=null --hwdec=no --no-border --quiet \
      --geometry="$size+$x+$y" --script="$root/bench/gui-mpv.lua" \
      --script-opts="gui-bench-out=$work/mpv$n,gui-bench-warmup=$warmup,gui-bench-measure=$measure" \
      "$clip" >"$work/mpv$n.log" 2>&1 &
    pids="$pids $!"
    children=$pids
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
  # Per player, as in Emacs: frames shown are the frames played less those
  # dropped.
  counters=$(cat "$work"/mpv? 2>/dev/null | awk '
    { dropped = $5 - $1 + $6 - $2; played = $7 - $3; late = $8 - $4
      d += dropped; f += played
      shown = shown (NR > 1 ? "/" : "") played - dropped
      delayed = delayed (NR > 1 ? "/" : "") late }
    END { if (NR) print "drops=" d "/" f " shown=" shown " delayed=" delayed }')
  [ -n "$counters" ] || fail "$name: mpv's script wrote no counters"
  echo "$name mpv cpu=$(echo "$before $after $start $end $hz" |
    awk '{ printf "%.3f", 100 * ($2 - $1) / $5 / ($4 - $3) }') seconds=$measure $counters" >>"$results"
}

: >"$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$runs"); do
  # Each case's Emacs runs, one per output, and the mpv run they are
  # compared with come next to each other, so a busy moment of the
  # machine falls on all of them.
  for case in ${CASES:-1080p60 720p30 two four idle}; do
    printf '\rrun %s of %s: %-8s ' "$run" "$runs" "$case" >&2
    case $case in
      1080p60) emacs_cases 1080p60 play 1920x1080 1 "$long"
               mpv_case 1080p60 1920x1080 1 "$long" ;;
      720p30) emacs_cases 720p30 play 1920x1080 1 "$mid"
              mpv_case 720p30 1920x1080 1 "$mid" ;;
      two) emacs_cases two play 1920x1080 2 "$mid" "$mid2"
           mpv_case two 1920x1080 2 "$mid" "$mid2" ;;
      four) emacs_cases four play 960x540 2 "$mid" "$mid2" "$mid3" "$mid4"
            mpv_case four 960x540 2 "$mid" "$mid2" "$mid3" "$mid4" ;;
      paused) emacs_cases paused paused 1920x1080 1 "$mid" ;;
      ended) emacs_cases ended ended 1920x1080 1 "$short" ;;
      hidden) emacs_cases hidden hidden 1920x1080 1 "$mid" ;;
      opens) for output in $outputs; do opens_case "$output"; done ;;
      idle)
        emacs_cases paused paused 1920x1080 1 "$mid"
        emacs_cases ended ended 1920x1080 1 "$short"
        emacs_cases hidden hidden 1920x1080 1 "$mid" ;;
      *) fail "no case $case" ;;
    esac
  done
done
printf '\r%40s\r' '' >&2
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The table: per case and output, the median over the runs of each
# figure; mpv's row after the outputs of its case.
awk '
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
  function row(k, output) {
    if (!((k, output) in seen)) {
      seen[k, output] = 1
      rows[++count] = k SUBSEP output
    }
    return k " " output
  }
  # Per player, the median of frames per second, "A / B".
  function rates(key, players,    p, text) {
    for (p = 1; p <= players; p++) text = text (p > 1 ? " / " : "") sprintf("%.1f", median(runs[key " fps" p]))
    return text
  }
  $1 == "opens" { next }
  $2 != "mpv" {
    key = row($1, $2)
    seconds = field("seconds")
    players = split(field("played"), played, "/")
    split(field("vo-drops"), vo, "/"); split(field("decoder-drops"), dec, "/")
    images = field("shown") != "-"
    split(field("shown"), shown, "/")
    drops = frames = 0
    for (p = 1; p <= players; p++) {
      drops += vo[p] + dec[p]; frames += played[p]
      add(key " fps" p, (played[p] - vo[p] - dec[p]) / seconds)
      if (images) add(key " images fps" p, shown[p] / seconds)
    }
    add(key " drops", drops); add(key " drop%", frames ? 100 * drops / frames : 0)
    add(key " cpu", field("cpu")); add(key " main", field("main"))
    split(field("latency"), latency, "/")
    add(key " mean", latency[1]); add(key " p95", latency[2])
    add(key " drawn", field("drawn"))
    players_of[key] = players; counted[key] = images
    pending[$1] = pending[$1] " " $2 "=" field("cpu")
  }
  $2 == "mpv" {
    key = row($1, "mpv")
    cpu = field("cpu")
    add(key " cpu", cpu)
    players = split(field("shown"), shown, "/")
    for (p = 1; p <= players; p++) add(key " fps" p, shown[p] / field("seconds"))
    split(field("drops"), d, "/")
    add(key " drops", d[1]); add(key " drop%", d[2] ? 100 * d[1] / d[2] : 0)
    players_of[key] = players
    # The outputs of this case in this run, each against this mpv run.
    n = split(pending[$1], measured, " ")
    for (i = 1; i <= n; i++) {
      split(measured[i], kv, "=")
      add($1 " " kv[1] " ratio", kv[2] / cpu)
    }
    pending[$1] = ""
  }
  END {
    title["1080p60"] = "1080p60 at 1920x1080"
    title["720p30"] = "720p30 at 1920x1080"
    title["two"] = "two 720p30, each at 1920x1080"
    title["four"] = "four 720p30, each at 960x540 (2x2)"
    title["paused"] = "paused (720p30 at 1920x1080)"
    title["ended"] = "ended (720p30 at 1920x1080)"
    title["hidden"] = "hidden (720p30)"
    print "| case | output | frames shown/s, Emacs'"'"'s count | frames shown/s, libmpv'"'"'s counters | picture drawn at | libmpv drops (% of frames) | CPU % | main thread % | CPU / mpv'"'"'s | latency mean / p95 ms |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (r = 1; r <= count; r++) {
      split(rows[r], part, SUBSEP)
      k = part[1]; output = part[2]; key = k " " output
      drops = sprintf("%g (%.1f %%)", median(runs[key " drops"]), median(runs[key " drop%"]))
      if (output == "mpv") {
        printf "| %s | mpv --vo=x11 | - | %s | - | %s | %.1f | - | - | - |\n",
          title[k], rates(key, players_of[key]), drops, median(runs[key " cpu"])
      } else if (k == "paused" || k == "ended" || k == "hidden") {
        printf "| %s | %s | - | - | - | %s | %.2f | %.2f | - | - |\n",
          title[k], output, drops, median(runs[key " cpu"]), median(runs[key " main"])
      } else {
        drawn = median(runs[key " drawn"])
        printf "| %s | %s | %s | %s | %s | %s | %.1f | %.1f | %s | %s |\n",
          title[k], output,
          counted[key] ? rates(key " images", players_of[key]) : "-",
          rates(key, players_of[key]),
          runs[key " drawn"] ~ /-/ ? "-" : sprintf("%.0f %%", drawn),
          drops, median(runs[key " cpu"]), median(runs[key " main"]),
          runs[key " ratio"] == "" ? "-" : sprintf("%.2f", median(runs[key " ratio"])),
          counted[key] ? sprintf("%.1f / %.1f", median(runs[key " mean"]), median(runs[key " p95"])) : "-"
      }
    }
  }' "$results"
if grep -q '^opens ' "$results"; then
  echo
  echo "| opens at 30 s, both cores busy | output | picture within 1 s of the first frame | slowest | slowest from the open | black |"
  echo "|---|---|---|---|---|---|"
  awk '$1 == "opens" {
    for (i = 3; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    printf "| %s opens, run %d | %s | %d | %.2f s | %.2f s | %d |\n", f["opens"], ++run[$2], $2, f["within1s"], f["slowest"], f["open"], f["black"]
  }' "$results"
fi
echo
echo "Medians of $runs runs of $measure s after $warmup s of warm-up; outputs: $outputs. $(nproc) cores;" \
  "load average (1, 5, 15 min) before: $load_before, after: $load_after."
echo "$(emacs --version | head -1), $(mpv --version | head -1 | cut -d' ' -f1-2), raw results in $results"
