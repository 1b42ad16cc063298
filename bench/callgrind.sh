#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per call, library against floor, for every case of
# dispmw_bench, counted by valgrind's callgrind (exact and repeatable,
# unlike the timings).
#
# Each count runs `dispmw_bench --count CASE VARIANT MODE N` with collection
# switched on only inside dispmw_bench_measure(), the loop that makes the N
# calls.  Running N and 2N calls and taking the difference over N removes
# whatever the loop costs once; subtracting the same figure for the empty
# variant (a call to a function that does nothing) removes the loop's cost
# per turn and the indirect call.  What is left is one call: the export for
# "library", its hand-written twin for "floor" (bench/floors.cpp, a shared
# library of its own, so both are reached through the PLT).  The last line
# names the case farthest above its floor; the target is 105%.
#
#   bench/callgrind.sh [path/to/dispmw_bench]
# Without a path it builds build/bench (-DDISPMW_BUILD_BENCHMARKS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-1000}

bench=${1:-}
if [ -z "$bench" ]; then
    bench=build/bench/bench/dispmw_bench
    if [ ! -x "$bench" ]; then
        cmake --preset host -B build/bench -DDISPMW_BUILD_BENCHMARKS=ON -DDISPMW_BUILD_TESTS=OFF >/dev/null
        cmake --build build/bench --target dispmw_bench -j "$(nproc)" >/dev/null
    fi
fi
[ -x "$bench" ] || { echo "no benchmark program at $bench" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions collected for one run.
instructions() {
    local out=$work/callgrind.out
    valgrind --tool=callgrind --toggle-collect=dispmw_bench_measure --callgrind-out-file="$out" \
        "$bench" --count "$@" >/dev/null 2>&1 || { echo "failed: $bench --count $*" >&2; exit 1; }
    sed -n 's/^summary: *//p' "$out"
}

# Instructions of one call of CASE VARIANT MODE, loop included.
per_call() {
    local once twice
    once=$(instructions "$1" "$2" "$3" "$N")
    twice=$(instructions "$1" "$2" "$3" $((2 * N)))
    awk -v a="$once" -v b="$twice" -v n="$N" 'BEGIN { printf "%.2f", (b - a) / n }'
}

loop=$(per_call SetOverscanMode empty quiet)
echo "instructions per call (callgrind, x86-64 native build; loop and call of an empty function, $loop, taken off)"
printf '%-18s %-6s %9s %9s %9s %8s\n' case mode library floor overhead ratio
for c in $("$bench" --list); do
    for mode in quiet lines; do
        lib=$(per_call "$c" library "$mode")
        flo=$(per_call "$c" floor "$mode")
        awk -v c="$c" -v m="$mode" -v lib="$lib" -v flo="$flo" -v loop="$loop" 'BEGIN {
            l = lib - loop; f = flo - loop
            printf "%-18s %-6s %9.1f %9.1f %+9.1f %7.1f%%\n", c, m, l, f, l - f, 100 * l / f
        }'
    done
done | tee "$work/table"
awk '{ r = $NF; sub(/%/, "", r); if (worst == "" || r + 0 > worst + 0) { worst = r; which = $1 " " $2 } }
    END { printf "highest: %s at %s%% of its floor (target 105%%)\n", which, worst }' "$work/table"
