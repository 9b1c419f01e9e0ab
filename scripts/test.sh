#!/bin/sh
# Installs what is missing for building, playing and testing, builds,
# and runs every test suite.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
cmake -S . -B build -DQUOR_BUILD_TESTS=ON
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure
sh ../test/sanitize.sh
