#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A DISPMW_IPC_LIBRARY that cannot work fails at configure, with the one
# line that says why, and does not stay in the cache; a good one passes.
#   check_ipc_library.sh SOURCE_DIR WORK_DIR GOOD_LIBRARY NO_SYMBOL_LIBRARY [FOREIGN_LIBRARY]
set -uo pipefail
src=$1 work=$2 good=$3 no_symbol=$4 foreign=${5:-}
failures=0
rm -rf "$work"
mkdir -p "$work"
printf 'not a library\n' >"$work/text.so"

# case <library> <expected line, or "ok">
case_of() {
    local library=$1 expected=$2 dir out rc
    dir=$work/$(basename "$library").$RANDOM
    out=$(cmake -S "$src/tests/library/ipc_check" -B "$dir" -DDISPMW_SOURCE_DIR="$src" \
        -DDISPMW_IPC_LIBRARY="$library" 2>&1)
    rc=$?
    if [ "$expected" = ok ]; then
        if [ $rc -ne 0 ]; then
            echo "FAIL: $library refused:"; echo "$out" | tail -n 5; failures=$((failures + 1))
        fi
        return
    fi
    # The line may be wrapped by cmake's message layout: compare without it.
    if [ $rc -eq 0 ]; then
        echo "FAIL: $library accepted, expected: $expected"; failures=$((failures + 1))
    elif ! tr -s ' \n' ' ' <<<"$out" | grep -qF "DISPMW_IPC_LIBRARY=$library: $expected"; then
        echo "FAIL: $library: expected '$expected', got:"; echo "$out" | tail -n 6; failures=$((failures + 1))
    elif grep -q "^DISPMW_IPC_LIBRARY:" "$dir/CMakeCache.txt" 2>/dev/null; then
        echo "FAIL: $library stayed in the cache"; failures=$((failures + 1))
    else
        echo "ok: $library: $expected"
    fi
}

case_of /no/such/file "no such file"
case_of "$work" "a directory, not a library"
case_of "$work/text.so" "not an ELF file"
case_of "$no_symbol" "does not define IPC_FunctionCall"
[ -z "$foreign" ] || case_of "$foreign" "not a library for"
case_of "$good" ok
[ $failures -eq 0 ]
