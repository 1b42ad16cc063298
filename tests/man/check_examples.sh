#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the examples of a man page (mdoc) and compares what they print with
# what the page shows.
#
#   check_examples.sh PAGE BIN_DIR... -- FIXTURE_DIR
#
# Every literal block of the EXAMPLES section is a shell session: a line
# "$ command" (continued by a trailing backslash) is run with bash in a
# scratch folder that holds the FIXTURE_DIR's files, the BIN_DIRs first on
# PATH, against a dispsimd of its own; the lines after it, up to the next
# command, are what it must print (standard output and error together, in
# any order: a program's buffered output and its error lines interleave as
# they will; "..." in a shown line stands for any text).  A block starts with the simulator reset and its rules cleared.
set -uo pipefail
export LC_ALL=C

page=$1
shift
path=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    path+="$(cd "$1" && pwd):"
    shift
done
fixtures=${2:?usage: check_examples.sh PAGE BIN_DIR... -- FIXTURE_DIR}

scratch=$(mktemp -d /tmp/man-examples.XXXXXX)
chmod 700 "$scratch"
daemon=""
cleanup() {
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
cp -R "$fixtures"/. "$scratch"/
# A program an example runs as ./NAME: the one of that name on the BIN_DIRs.
for name in $(grep -oE '\./[a-z_]+' "$page" | sort -u | sed 's|^\./||'); do
    IFS=: read -ra dirs <<<"$path"
    for d in "${dirs[@]}"; do
        [ -x "$d/$name" ] && ln -sf "$d/$name" "$scratch/$name" && break
    done
done
export PATH="$path$PATH" DISPSIM_SOCKET=$scratch/driver
unset DRVIPC_DRY_RUN LD_PRELOAD
dispsimd --no-trace 2>"$scratch/.dispsimd.log" &
daemon=$!
for _ in $(seq 400); do
    grep -q "listening on" "$scratch/.dispsimd.log" && break
    sleep 0.05
done

# The blocks, each as "BLOCK" then its lines, with mdoc's \e made \ again.
blocks=$(awk '
    /^\.Sh / { examples = ($2 == "EXAMPLES") }
    examples && /^\.Bd -literal/ { print "BLOCK"; inside = 1; next }
    inside && /^\.Ed/ { inside = 0; next }
    inside { gsub(/\\e/, "\\"); print }' "$page")

# The same lines in any order, blank ones aside; "..." in a line the page
# shows stands for any text (a log line's time and pid).
same_lines() {
    python3 - "$1" "$2" <<'PY'
import re, sys
want = [l for l in sys.argv[1].splitlines() if l.strip()]
got = [l for l in sys.argv[2].splitlines() if l.strip()]
pattern = lambda l: re.compile(".*".join(re.escape(p) for p in l.split("...")) + r"\Z")
for w in want:
    p = pattern(w)
    match = next((g for g in got if p.match(g)), None)
    if match is None:
        sys.exit(1)
    got.remove(match)
sys.exit(1 if got else 0)
PY
}

failures=0 commands=0
expected="" command="" pending=""
finish() {
    [ -z "$command" ] && return
    commands=$((commands + 1))
    local got
    got=$(cd "$scratch" && bash -c "$command" 2>&1)
    status=$?
    echo "$status" >"$scratch/.status"
    if ! same_lines "$expected" "$got"; then
        echo "FAIL: \$ $command"
        diff <(echo "$expected") <(echo "$got") | sed 's/^/    /'
        failures=$((failures + 1))
    fi
    command="" expected=""
}
while IFS= read -r line; do
    if [ "$line" = BLOCK ]; then
        finish
        dispsim reset >/dev/null && dispsim clear >/dev/null
        continue
    fi
    if [ -n "$pending" ]; then
        pending+=$'\n'"$line"
        [[ $line == *\\ ]] && continue
        command=$pending pending=""
        continue
    fi
    if [[ $line == '$ '* ]]; then
        finish
        text=${line#\$ }
        # echo $? reads the status of the command before.
        text=${text//'$?'/'$(cat .status)'}
        if [[ $text == *\\ ]]; then
            pending=$text
        else
            command=$text
        fi
        continue
    fi
    expected+="${expected:+$'\n'}$line"
done <<<"$blocks"
finish

if [ $commands -eq 0 ]; then
    echo "$page: no example to run"
    exit 1
fi
if [ $failures -ne 0 ]; then
    echo "$page: $failures of $commands example commands print something else"
    exit 1
fi
echo "$page: ok ($commands example commands print what the page shows)"
