#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ARM library's code and constant data: .text and .rodata of
# libdispmw.so built as MinSizeRel and as the default build (RelWithDebInfo),
# each in a build folder of its own under build/size-*.
#   bench/size.sh            prints both figures
#   bench/size.sh --detail   also the largest functions of the MinSizeRel build
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

build() {
    local type=$1 dir=build/size-$1
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE="$type" \
        -DDISPMW_BUILD_TESTS=OFF >"$dir.log" 2>&1
    cmake --build "$dir" --target dispmw -j "$jobs" >>"$dir.log" 2>&1
    arm-linux-gnueabihf-size -A "$dir/libdispmw.so" |
        awk -v type="$type" '$1 == ".text" { t = $2 } $1 == ".rodata" { r = $2 }
            END { printf "%-15s .text %5d  .rodata %5d  together %5d bytes\n", type, t, r, t + r }'
}

build MinSizeRel
build RelWithDebInfo
if [ "${1:-}" = --detail ]; then
    echo "largest functions (MinSizeRel):"
    arm-linux-gnueabihf-nm -S --size-sort -C build/size-MinSizeRel/libdispmw.so | tail -n 12 |
        awk '{ printf "  %5d  %s\n", strtonum("0x" $2), substr($0, index($0, $4)) }'
fi
