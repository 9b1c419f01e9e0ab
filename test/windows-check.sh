#!/bin/sh
# Cross-builds the module for 64-bit Windows with MinGW-w64 and checks the
# DLL: it exports exactly emacs_module_init and plugin_is_GPL_compatible and
# imports only Windows's own libraries (never libmpv, nor a compiler
# runtime). Then, under Wine, runs the loader's Windows branch against the
# fake media library built as DLLs, whole and without one entry point.
# Usage: sh test/windows-check.sh [BUILD-DIR]   (default: build-win)
# Exits 77, skipped, without the cross compiler or Wine.
set -eu
# Wine turns the test's UTF-8 file names into Windows's UTF-16 by the locale.
export LC_ALL=C.UTF-8
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$src/build-win}" && cd "${1:-$src/build-win}" && pwd)
cxx=x86_64-w64-mingw32-g++-posix
objdump=x86_64-w64-mingw32-objdump
if ! command -v $cxx >/dev/null 2>&1; then
  echo "windows-check: no $cxx (Debian g++-mingw-w64-x86-64): skipped"
  exit 77
fi

# Only the two headers the module needs: the rest of /usr/include is Linux's.
mkdir -p "$out/include"
cp /usr/include/emacs-module.h "$out/include/"
rm -rf "$out/include/mpv"
cp -r /usr/include/mpv "$out/include/mpv"

cmake -S "$src" -B "$out/module" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF -DQUOR_WERROR=ON \
  -DEMACS_MODULE_INCLUDE_DIR="$out/include" -DMPV_INCLUDE_DIR="$out/include" >/dev/null
cmake --build "$out/module" -j"$(nproc 2>/dev/null || echo 2)"
dll=$out/module/quor-video-mpv.dll

fail=0
exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  awk '/\[ *[0-9]+\]/ { print $NF }' | sort | tr '\n' ' ')
imports=$($objdump -p "$dll" | awk '/DLL Name:/ { print $3 }' | tr '\n' ' ')
echo "exports: $exports"
echo "imports: $imports"
if [ "$exports" != "emacs_module_init plugin_is_GPL_compatible " ]; then
  echo "FAIL: the DLL must export exactly emacs_module_init and plugin_is_GPL_compatible"
  fail=1
fi
for name in $imports; do
  if ! echo "$name" | grep -Eiq '^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'; then
    echo "FAIL: the DLL imports $name"
    fail=1
  fi
done
[ -n "$imports" ] || { echo "FAIL: no import table read"; fail=1; }

# The fake media library, whole and without mpv_render_context_free, and
# the module's sources linked into the loader test.
flags="-std=c++20 -O1 -Wall -Wextra -Werror -isystem $out/include -static -static-libgcc -static-libstdc++"
$cxx $flags -shared -o "$out/fake-mpv.dll" "$src/test/fake-mpv.cpp"
$cxx $flags -shared -DFAKE_MPV_NO_RENDER_FREE -o "$out/fake-mpv-norenderfree.dll" \
  "$src/test/fake-mpv.cpp"
$cxx $flags -Wconversion -Wsign-conversion -I "$src/src" -DQUOR_VERSION='"test"' \
  -o "$out/win-loader-test.exe" "$src"/src/*.cpp "$src/test/win-loader-test.cpp"
if $objdump -p "$out/fake-mpv-norenderfree.dll" | grep -q mpv_render_context_free ||
   ! $objdump -p "$out/fake-mpv.dll" | grep -q mpv_render_context_free; then
  echo "FAIL: the fake DLLs do not differ in mpv_render_context_free"
  fail=1
fi
[ $fail = 0 ] || exit 1

wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
if [ -z "$wine" ]; then
  echo "windows-check: the DLL is sound; no Wine (Debian wine64) to run the loader: skipped"
  exit 77
fi
wineserver=$(command -v wineserver || ls /usr/lib/wine/wineserver64 2>/dev/null || true)
export WINEPREFIX="$out/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY
trap '[ -z "$wineserver" ] || "$wineserver" -k 2>/dev/null || true' EXIT
windows() { echo "Z:$1" | tr / '\\'; }
status=0
"$wine" "$out/win-loader-test.exe" "$(windows "$out/fake-mpv.dll")" \
  "$(windows "$out/fake-mpv-norenderfree.dll")" >"$out/win-loader-test.log" 2>&1 || status=$?
tr -d '\r' <"$out/win-loader-test.log"
exit $status
