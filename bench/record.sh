#!/bin/bash
# SPDX-License-Identifier: MIT
# The recorder's cost per call and its file size: record_bench bare, with
# the tracer in front tracing nowhere (DISPMW_TRACE to a refused target),
# and with a recording on (DISPMW_RECORD), in a build with the benchmarks.
#
#   bench/record.sh [BUILD]     (default build/host)
set -euo pipefail
build=${1:-build/host}
bench=$build/bench/record_bench
tracer=$build/tools/trace/libdispmw-trace.so
[ -x "$bench" ] && [ -f "$tracer" ] || {
    echo "record.sh: build record_bench and dispmw-trace in $build first (-DDISPMW_BUILD_BENCHMARKS=ON)" >&2
    exit 2
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name -> cpu ns per call, from Google Benchmark's CSV
times() {
    "$@" --benchmark_format=csv --benchmark_min_time=0.3 --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true 2>/dev/null |
        awk -F, '$1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); print $1, $4 }'
}
times env "$bench" >"$scratch/bare"
times env DISPMW_TRACE=/dev/null LD_PRELOAD="$tracer" "$bench" >"$scratch/traced"
times env DISPMW_RECORD="$scratch/rec" LD_PRELOAD="$tracer" "$bench" >"$scratch/recorded"
printf '%-14s %10s %12s %12s %16s\n' case bare_ns tracer_ns record_ns record_adds_us
join "$scratch/bare" "$scratch/traced" | join - "$scratch/recorded" |
    awk '{ printf "%-14s %10.0f %12.0f %12.0f %16.2f\n", $1, $2, $3, $4, ($4 - $2) / 1000 }'

# The file: bytes per 10,000 calls of each kind.
for case in SetSrcWin GetDispWin SetHue PqEntry; do
    rm -f "$scratch/one"
    DISPMW_RECORD="$scratch/one" LD_PRELOAD="$tracer" "$bench" --benchmark_filter="BM_$case\$" \
        --benchmark_min_time=0.05 >/dev/null 2>&1
    lines=$(grep -c '"service":' "$scratch/one")
    bytes=$(grep '"service":' "$scratch/one" | wc -c)
    echo "$case: $lines calls recorded, $((bytes * 10000 / lines)) bytes per 10,000 calls"
done
