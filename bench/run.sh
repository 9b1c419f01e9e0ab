#!/bin/sh
# The benchmark suite in one command:
#
#   sh bench/run.sh
#
# Builds the module and the benchmarks into build-bench, makes the clips,
# then prints the frame rates of the ceiling (libmpv alone), the module in
# batch Emacs and the FFmpeg-through-a-pipe peer, each as the median, min
# and max of RUNS runs (default 3) and as a share of the ceiling measured
# in the same run; then the packers against memcpy. SIZES narrows the clip
# sizes, e.g. SIZES=1280x720.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUOR_BENCH_BUILD:-$root/build-bench}
runs=${RUNS:-3}
sizes=${SIZES:-640x360 1280x720 1920x1080}

cmake -S "$root" -B "$build" -DQUOR_BUILD_BENCH=ON -DQUOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null
bench=$build/bench
module=$build/quor-video-mpv.so

# Ten seconds at 30 frames/s, with sound.
mkdir -p "$bench/clips"
for size in $sizes; do
  clip=$bench/clips/$size.mp4
  [ -s "$clip" ] || ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i testsrc2=size=$size:rate=30 -f lavfi -i sine=frequency=440 \
    -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"
done

echo "$(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$bench/results.txt
: >"$results"
# row SIZE NAME COMMAND...: one run, as "SIZE|NAME|FPS|STEADY-FPS|GC-SHARE|FRAMES"
# in $results. libmpv drops a frame the renderer leaves waiting too long, so
# a loop may show a few less than the clip's 300.
row() {
  size=$1 name=$2
  shift 2
  out=$("$@" 2>&1) || { printf '%s %s failed:\n%s\n' "$size" "$name" "$out" >&2; exit 1; }
  frames=$(echo "$out" | sed -n 's/.*frames=\([0-9]*\).*/\1/p')
  [ "${frames:-0}" -ge 285 ] || { printf '%s %s: %s\n' "$size" "$name" "$out" >&2; exit 1; }
  fps=$(echo "$out" | sed -n 's/.* fps=\([0-9.]*\).*/\1/p')
  steady=$(echo "$out" | sed -n 's/.*steady-fps=\([0-9.]*\).*/\1/p')
  gc=$(echo "$out" | sed -n 's/.*gc-share=\([0-9.]*\).*/\1/p')
  echo "$size|$name|$fps|$steady|${gc:--}|$frames" >>"$results"
}
for size in $sizes; do
  w=${size%x*} h=${size#*x} clip=$bench/clips/$size.mp4
  # Rows take turns, so a busy moment on the machine hits them alike.
  for run in $(seq "$runs"); do
    printf '\r%s run %s of %s...' "$size" "$run" "$runs" >&2
    row "$size" "ceiling" "$bench/ceiling" "$clip" "$w" "$h"
    row "$size" "ceiling + pack" "$bench/ceiling" "$clip" "$w" "$h" pack
    for kind in ppm raw; do
      for gc in large default; do
        row "$size" "module $kind, gc $gc" emacs -Q --batch -l "$root/bench/module-loop.el" \
          "$module" "$clip" "$w" "$h" "$kind" "$gc"
      done
    done
    for gc in large default; do
      row "$size" "peer ppm pipe, gc $gc" emacs -Q --batch -l "$root/bench/peer-loop.el" "$clip" "$gc"
    done
  done
done
printf '\r%40s\r' '' >&2
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

awk -F'|' -v runs="$runs" '
  # Sorts the numbers in LIST; sets lo and hi, returns the median.
  function median(list,    v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    lo = v[1]; hi = v[n]
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    key = $1 "|" $2
    if (!(key in fps)) order[++rows] = key
    fps[key] = fps[key] " " $3
    steady[key] = steady[key] " " $4
    if ($5 != "-") { gc[key] += $5; gcn[key]++ }
    if (!(key in least) || $6 < least[key]) least[key] = $6
  }
  END {
    f = "%-10s %-24s %8s %7s %7s %8s %8s %8s %6s %6s\n"
    printf f, "", "", "whole", "", "", "", "steady", "", "gc", "least"
    printf f, "size", "row", "frames/s", "min", "max", "/ceiling", "frames/s", "/ceiling", "share", "frames"
    for (r = 1; r <= rows; r++) {
      split(order[r], k, "|")
      s = median(steady[order[r]])
      m = median(fps[order[r]])
      if (k[2] == "ceiling") { ceiling = m; ceiling_steady = s }
      printf "%-10s %-24s %8.1f %7.1f %7.1f %8.2f %8.1f %8.2f %6s %6d\n", k[1], k[2], m, lo, hi,
             m / ceiling, s, s / ceiling_steady,
             gcn[order[r]] ? sprintf("%.3f", gc[order[r]] / gcn[order[r]]) : "-", least[order[r]]
    }
    printf "Median of %d runs (min and max of the whole-clip rate). Whole: all 300 frames from\n", runs
    print "loadfile on; steady: from the end of frame 30 on. gc share: part of the time in GC;"
    print "least frames: the fewest frames a run of the row got."
  }' "$results"
echo

echo "Packers: input bytes per second (rgb0 frames, 64-byte aligned rows), median of 5"
"$bench/pack_bench" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '
    $1 ~ /_median"?$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      split(name, p, "/")
      rate[p[1], p[2] "x" p[3]] = $6
      have[p[1]] = 1
    }
    END {
      m = split("640x360 1280x720 1920x1080", sizes, " ")
      n = split("memcpy rgb_scalar rgb_ssse3 rgb_avx2 rgb_neon gray_scalar gray_ssse3 gray_avx2 gray_neon", names, " ")
      printf "%-15s", "GB/s (x memcpy)"
      for (j = 1; j <= m; j++) printf " %16s", sizes[j]
      printf "\n"
      for (i = 1; i <= n; i++) {
        if (!(names[i] in have)) continue
        printf "%-15s", names[i]
        for (j = 1; j <= m; j++)
          if ((names[i], sizes[j]) in rate)
            printf " %16s", sprintf("%.1f (%.2f)", rate[names[i], sizes[j]] / 1e9,
                                    rate[names[i], sizes[j]] / rate["memcpy", sizes[j]])
        printf "\n"
      }
    }'
