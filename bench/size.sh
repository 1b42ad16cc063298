#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ARM library's code and constant data: .text and .rodata of
# libdispmw.so built as MinSizeRel and as the default build (RelWithDebInfo),
# each in a build folder of its own under build/size-*, and how the
# MinSizeRel figure stands against its budget of 7,500 bytes.
#   bench/size.sh            prints both figures
#   bench/size.sh --detail   also the largest functions of the MinSizeRel build
# SIZE_BUILD_PREFIX puts the builds elsewhere (default build/size-, giving
# build/size-MinSizeRel and build/size-RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
prefix=${SIZE_BUILD_PREFIX:-build/size-}
budget=7500

# Builds the library as $1 and prints its line; leaves the sum in $together.
build() {
    local type=$1 dir=$prefix$1 text rodata
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE="$type" \
        -DDISPMW_BUILD_TESTS=OFF >"$dir.log" 2>&1
    cmake --build "$dir" --target dispmw -j "$jobs" >>"$dir.log" 2>&1
    read -r text rodata < <(arm-linux-gnueabihf-size -A "$dir/libdispmw.so" |
        awk '$1 == ".text" { t = $2 } $1 == ".rodata" { r = $2 } END { print t, r }')
    together=$((text + rodata))
    printf '%-15s .text %5d  .rodata %5d  together %5d bytes\n' "$type" "$text" "$rodata" "$together"
}

build MinSizeRel
if [ "$together" -le "$budget" ]; then
    echo "MinSizeRel budget $budget bytes: $((budget - together)) to spare"
else
    echo "MinSizeRel budget $budget bytes: $((together - budget)) over"
fi
build RelWithDebInfo
if [ "${1:-}" = --detail ]; then
    echo "largest functions (MinSizeRel):"
    arm-linux-gnueabihf-nm -S -t d --size-sort -C "${prefix}MinSizeRel/libdispmw.so" | tail -n 12 |
        awk '{ printf "  %5d  %s\n", $2, substr($0, index($0, $4)) }'
fi
