#!/bin/sh
# A user's or packager's build: the README's command on a machine with a
# compiler, CMake and the two headers, and nothing of the test tools
# (GoogleTest hidden from CMake). It must configure and build the module,
# and nothing else.
# Usage: sh test/user-build.sh
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake -S "$src" -B "$out" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$out" -j"$(nproc)"
[ -f "$out/quor-video-mpv.so" ] || { echo "FAIL: the module was not built"; exit 1; }
if cmake --build "$out" --target help | grep -q -E 'pack_test|fake-mpv|foreign-module'; then
  echo "FAIL: a user's build makes the test suites too"
  exit 1
fi
echo "user-build: ok"
