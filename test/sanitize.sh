#!/bin/sh
# Builds the module and the test libraries with sanitizers and runs ERT
# suites in Emacs with the sanitizer runtime preloaded. Any report stops
# Emacs and fails its suite.
#  asan: AddressSanitizer and UndefinedBehaviorSanitizer, every ERT suite
#        (CTest label "ert"), in build-asan. Emacs is not instrumented, so
#        its own leaks are not looked for.
#  tsan: ThreadSanitizer, in build-tsan, for the suites whose second thread
#        is the fake library's: real libmpv and FFmpeg are not instrumented,
#        and TSan takes their atomics-based hand-offs for races.
# Usage: sh test/sanitize.sh [asan|tsan]...   (default: both)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

runtime() {
  path=$(${CXX:-c++} -print-file-name="$1")
  [ -f "$path" ] || { echo "sanitize.sh: no $1 for ${CXX:-c++}" >&2; exit 1; }
  readlink -f "$path"
}

# run DIR SANITIZERS ENVIRONMENT CTEST-SELECTION...
run() {
  dir=$1 sanitize=$2 env=$3
  shift 3
  cmake -S "$src" -B "$src/$dir" -DQUOR_BUILD_TESTS=ON -DQUOR_WERROR=ON -DQUOR_SANITIZE="$sanitize" \
    -DQUOR_TEST_ENV="$env" >/dev/null
  cmake --build "$src/$dir" -j"$jobs"
  (cd "$src/$dir" && ctest "$@" -j"$jobs" --output-on-failure)
}

for kind in ${@:-asan tsan}; do
  case $kind in
    asan)
      run build-asan address,undefined \
        "LD_PRELOAD=$(runtime libasan.so) $(runtime libubsan.so);ASAN_OPTIONS=detect_leaks=0:halt_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;QUOR_TEST_SANITIZED=address" \
        -L ert ;;
    tsan)
      # Emacs's own handler for SIGTERM runs kill-emacs, which allocates;
      # the fake suite sends one on purpose, inside a library call.
      run build-tsan thread \
        "LD_PRELOAD=$(runtime libtsan.so);TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0" \
        -R '^(fake|race|hostile)$' ;;
    *) echo "sanitize.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
done
