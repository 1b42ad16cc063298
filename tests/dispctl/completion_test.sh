#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sources dispctl's bash completion and checks what it offers at a few
# places on a command line: commands, a command's options, formats, files.
#   completion_test.sh SCRIPT PROGRAM
set -uo pipefail
script=$1
program=$2
# shellcheck source=/dev/null
source "$script" || exit 1

failures=0
# offers "WORDS..." -- EXPECTED...: the completion of the last word (the
# current one) must be exactly EXPECTED, in order.
offers() {
    local -a line=()
    while [[ $1 != -- ]]; do
        line+=("$1")
        shift
    done
    shift
    COMP_WORDS=("$program" "${line[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _dispctl
    local got="${COMPREPLY[*]}" want="$*"
    if [[ $got != "$want" ]]; then
        echo "FAIL: dispctl ${line[*]}<TAB>: got '$got', want '$want'"
        failures=$((failures + 1))
    fi
}

offers set-hu -- set-hue
offers get-disp-w -- get-disp-win
offers --vers -- --version
offers set-hue "" -- --disp --hue --json --help
offers -v set-hue 0 --h -- --hue --help
offers set-src-win --m -- --mask
offers --format "" -- dec hex
offers dump --di -- --disp
offers help set-disp-w -- set-disp-win
offers list --u -- --usage
offers panel-tool-read --c -- --chunk-size

# Files after --in.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/gamma.bin"
offers panel-tool-write --in "$dir/gam" -- "$dir/gamma.bin"

# Every command of `dispctl list` is offered, once, and list, help, dump.
COMP_WORDS=("$program" "")
COMP_CWORD=1
_dispctl
offered=$(printf '%s\n' "${COMPREPLY[@]}" | grep -v '^-' | sort)
listed=$({ "$program" list | cut -d' ' -f1; printf '%s\n' list help dump; } | sort)
if [[ $offered != "$listed" ]]; then
    echo "FAIL: the commands offered are not those of 'dispctl list' and list, help, dump:"
    diff <(echo "$offered") <(echo "$listed")
    failures=$((failures + 1))
fi

if [[ $failures -ne 0 ]]; then
    echo "completion: $failures problem(s)"
    exit 1
fi
echo "completion: ok"
