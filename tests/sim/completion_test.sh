#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dispsim's bash completion, sourced and asked as bash asks it: the words
# of the line in COMP_WORDS, the one completed in COMP_CWORD, the answer
# in COMPREPLY.
#
#   completion_test.sh SCRIPT PROGRAM
set -uo pipefail
program=$2
# shellcheck source=/dev/null
source "$1" || { echo "FAIL: $1 does not source"; exit 1; }

failures=0
# expect "WANT WORDS" word...: completes the last word of the line.
expect() {
    local want=$1
    shift
    # The program in place of "dispsim": the script asks it for the catalogue's names.
    COMP_WORDS=("$program" "${@:2}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _dispsim
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$want" ]; then
        echo "FAIL: $* -> '$got', want '$want'"
        failures=$((failures + 1))
    fi
}

[ "$(complete -p dispsim)" = "complete -F _dispsim dispsim" ] || {
    echo "FAIL: dispsim is not completed by _dispsim"
    failures=$((failures + 1))
}
expect "state status" dispsim sta
expect "clear clear-block" dispsim --socket /tmp/x/driver cle
expect "--json" dispsim state --j
expect "fault faults" dispsim fa
expect "GetDispSpanMode" dispsim fault reply GetDispS
# A reply rule is for queries only.
expect "" dispsim fault reply SetSrc
expect "SetSrcWin SetSrcWin_and_SetDispWin" dispsim fault fail SetSrcW
expect "chunk-alloc chunk-free" dispsim fault fail chunk
expect "count" dispsim fault fail SetHue co
expect "always" dispsim fault fail SetHue count a
expect "panel pq" dispsim clear-block ""
expect "" dispsim clear-block pq ""
expect "--preload" dispsim run --pr
expect "--snapshot-each --step" dispsim replay --s
expect "--pid" dispsim replay --p
expect "--json" dispsim diff a.rec --j
expect "--overlay" dispsim snapshot --o
# A program after run's --: commands, not dispsim's words.
expect "bashbug" dispsim run -- bashbu
expect "" dispsim run -- /nonexistent-dir/x

if [ $failures -ne 0 ]; then
    echo "completion: $failures problem(s)"
    exit 1
fi
echo "completion: ok"
