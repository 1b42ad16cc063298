#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tour behind `./run demo`: a driver simulator of its own (through
# dispsim run), the example application, then dispctl one call at a time.
# Each step shows the command, what it printed (the library's log lines
# marked "log"), its exit status, and the lines the simulated driver traced
# for it, indented.
#
#   examples/demo-tour.sh BUILD OUT
#     BUILD  a host build with the library, the stand-ins, dispsimd, dispsim,
#            dispctl, the tracer and tv_app built
#     OUT    where the whole trace (and a screen snapshot) stay afterwards
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD OUT" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
mkdir -p "$2" && out=$(cd "$2" && pwd) || exit 2

declare -A program=(
    [dispsimd]=$build/sim/dispsimd
    [dispsim]=$build/sim/dispsim
    [dispctl]=$build/tools/dispctl/dispctl
    [tv_app]=$build/examples/tv_app
)
chunkmem=$build/sim/chunkmem/libdispsim-chunkmem.so
tracer=$build/tools/trace/libdispmw-trace.so
for file in "${program[@]}" "$chunkmem" "$tracer"; do
    [ -e "$file" ] || { echo "demo: $file is not built" >&2; exit 1; }
done

# --- The daemon: dispsim run starts it in a private folder and stops it -----
# however the tour ends; the tour runs again under it, the trace kept in WORK.
if [ -z "${DEMO_TOUR_WORK:-}" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/dispmw-demo.XXXXXX") || exit 1
    keep_trace() {
        [ ! -f "$work/trace" ] || cp "$work/trace" "$out/dispsimd.trace"
        rm -rf "$work"
    }
    trap keep_trace EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    unset DISPSIM_SOCKET
    DEMO_TOUR_WORK=$work "${program[dispsim]}" run --trace "$work/trace" -- "$0" "$build" "$out"
    exit $?
fi
work=$DEMO_TOUR_WORK
trace=$work/trace
unset DEMO_TOUR_WORK DRVIPC_DRY_RUN LD_PRELOAD DISPMW_TRACE DISPMW_TRACE_FORMAT
cd "$work" || exit 1

# --- Showing a step -----------------------------------------------------------
step_number=0
heading() {
    step_number=$((step_number + 1))
    printf '\n== %d. %s\n' "$step_number" "$1"
}

# A word as shown: a path of the build or of the private folder by its name.
shown() {
    local word=$1
    word=${word//$build\/sim\/chunkmem\//}
    word=${word//$build\/tools\/trace\//}
    word=${word//$work\//}
    printf '%s' "$word"
}

labelled() {
    printf '    %-5s %s\n' "$1" "$2"
}

# show [VAR=value...] PROGRAM ARG...: runs it in the private folder and shows
# the command, its standard output ("out"), its standard error ("log" for
# the library's lines, "trace" for the tracer's, "err" for the rest), its
# exit status, and the
# driver's new trace lines (without the connections' hello and closed).
show() {
    local assignments=() word line status before
    while [[ $1 == *=* ]]; do
        assignments+=("$1")
        shift
    done
    local name=$1
    shift
    printf '$'
    for word in "${assignments[@]}" "$name" "$@"; do printf ' %s' "$(shown "$word")"; done
    printf '\n'
    before=$(stat -c %s "$trace" 2>/dev/null || echo 0)
    env "${assignments[@]}" "${program[$name]:-$name}" "$@" >"$work/out" 2>"$work/err"
    status=$?
    while IFS= read -r line; do labelled out "$line"; done <"$work/out"
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        if [[ $line == *DispMiddleware* ]]; then
            labelled log "$line"
        elif [[ $line =~ ^\[[0-9]+\]\  ]]; then
            labelled trace "$line"
        else
            labelled err "$line"
        fi
    done <"$work/err"
    labelled exit "$status"
    tail -c +$((before + 1)) "$trace" | grep -vE '^\[[0-9]+\] (hello|closed)' | sed 's/^/          dispsimd: /'
    return 0
}

say() {
    printf '   %s\n' "$@"
}

daemon=$("${program[dispsim]}" status 2>/dev/null | sed -n 's/^dispsimd: pid \([0-9]*\).*/\1/p')
printf 'dispsimd (pid %s) listening on %s, started by dispsim run\n' "${daemon:-?}" "$DISPSIM_SOCKET"

heading "A TV application: start-up and a channel change (examples/tv_app.c)"
say "It routes the source, sets windows, aspect and picture, reads every one back," \
    "and hands the panel tool a calibration block (the chunk memory stand-in preloaded)."
show LD_PRELOAD="$chunkmem" tv_app 3

heading "Set a value, then read it back"
say "-v lowers liblog's minimum priority: the library's DEBUG lines show as \"log\"."
show dispctl -v set-src-win 0x1 16,9,1280,720
show dispctl -v get-src-win 0x1

heading "An injected failure"
say "dispsim makes the next SetSrcWin fail; the library reports it, dispctl exits 1," \
    "and the driver keeps what it had."
show dispsim fault fail SetSrcWin
show dispctl -v set-src-win 0x1 0,0,640,480
show dispctl get-src-win 0x1

heading "A panel tool block written from a file and read back to another"
head -c 256 /dev/urandom >"$work/calibration.bin"
say "calibration.bin: 256 bytes; header word 0 selects the block, word 2 is its length," \
    "word 3 = 1 asks for it back."
show LD_PRELOAD="$chunkmem" dispctl panel-tool-write 0x10,0,256,0 4096 --in calibration.bin
show LD_PRELOAD="$chunkmem" dispctl panel-tool-read 0x10,0,0,1 4096 --out back.bin
if cmp -s "$work/calibration.bin" "$work/back.bin"; then
    say "back.bin is calibration.bin, byte for byte."
else
    say "back.bin differs from calibration.bin!"
fi

heading "The same call seen from the application's side: the tracer"
say "libdispmw-trace.so preloaded writes the line the driver traces, in the caller's process."
show LD_PRELOAD="$tracer" dispctl get-src-win 0x1

heading "What the simulated driver keeps"
show dispsim state

if "${program[dispsim]}" snapshot --help 2>/dev/null | grep -q snapshot; then
    heading "What the panel would show"
    show dispsim snapshot "$out/demo-screen.png"
else
    printf '\n(no screen snapshot: this dispsim has no snapshot command)\n'
fi

printf '\nThe whole trace: %s\n' "$out/dispsimd.trace"
