#!/bin/sh
# Installs what is missing for building, playing and testing, builds,
# and runs every test suite.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
sh test/user-build.sh
# The project's own build: everything, optimised, warnings as errors.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=ON -DQUOR_WERROR=ON
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure
sh ../test/sanitize.sh
