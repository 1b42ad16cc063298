#!/bin/bash
# SPDX-License-Identifier: MIT
# Recordings end to end: record_test.sh CASE
#   record       tv_app recorded, replayed into a fresh daemon: the same state
#   answer-from  tv_app answered from its recording (a failure injected at
#                record time included) by a daemon whose model was wiped
#   strict       what a recording does not hold: the model's, or refused
#   diff         two channel changes, one with a display window refused
#   reader       a newer major version refused, a cut-short recording flagged
#   exits        exit(), return, SIGTERM lose no line and close the
#                recording; a crash leaves it cut short
# The programs and the daemon come from the environment (CMakeLists.txt).
set -uo pipefail

case_name=${1:?usage: record_test.sh CASE}
daemon=$RECORD_DAEMON
dispsim=$(dirname "$daemon")/dispsim
trace=$RECORD_TRACE
tv_app=$RECORD_TV_APP
probe=$RECORD_PROBE
export LD_PRELOAD=$RECORD_CHUNKMEM # the tracer's command puts itself in front
# In a sanitized build the preloaded tracer and stand-in come before the
# sanitizer's runtime, which they need too.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
work=$(mktemp -d "$RECORD_WORK/record.$case_name.XXXXXX")
chmod 700 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${RECORD_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() { # check WHAT COMMAND...: COMMAND must succeed
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}
contains() { grep -qF -- "$2" "$1"; }
finish() {
    if [ $failures -ne 0 ]; then
        echo "record.$case_name: $failures failed"
        exit 1
    fi
    echo "record.$case_name: ok"
    exit 0
}

# start_daemon NAME OPTIONS...: a daemon on $work/NAME, its stderr in $work/NAME.log
start_daemon() {
    local name=$1
    shift
    env -u LD_PRELOAD "$daemon" --socket "$work/$name" --no-trace "$@" 2>"$work/$name.log" &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q "listening on" "$work/$name.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "FAIL: dispsimd $name did not start: $(cat "$work/$name.log")"
    exit 1
}
sim() { # sim NAME ARGS...: dispsim against daemon NAME
    local name=$1
    shift
    env -u LD_PRELOAD "$dispsim" --socket "$work/$name" "$@"
}
# record NAME FILE PROGRAM ARGS...: run PROGRAM against daemon NAME under
# the recorder (and the tracer's text lines to FILE.trace); its status in
# $work/FILE.status, its output in FILE.out
record() {
    local name=$1 file=$2
    shift 2
    DISPSIM_SOCKET=$work/$name "$trace" --record "$work/$file" -o "$work/$file.trace" -- "$@" >"$work/$file.out" 2>&1
    echo $? >"$work/$file.status"
}
calls() { grep -c '"service":' "$1"; }
same_state() { cmp -s <(sim "$1" state --json) <(sim "$2" state --json); }

case $case_name in
record)
    start_daemon tv
    record tv rec "$tv_app" 3
    check "tv_app ran under the recorder" [ "$(cat "$work/rec.status")" = 0 ]
    check "a header naming the program and its argument" \
        grep -qE '^\{"format":"dispmw-recording","version":"1\.0",.*"args":\[[^]]*"3"\]' "$work/rec"
    # The emulator's machine on ARM, the host's natively.
    if [ "$(od -An -tu2 -j18 -N2 "$tv_app" | tr -d ' ')" = 40 ]; then arch=arm; else arch=x86_64; fi
    check "the header names the machine ($arch)" grep -qE "^\\{[^}]*\"arch\":\"$arch" "$work/rec"
    check "a line per call: tv_app's 17 display calls and 2 tool transfers" [ "$(calls "$work/rec")" = 19 ]
    check "the chunk grants and frees as lines of their own" \
        [ "$(grep -c '"chunk_alloc"' "$work/rec")" = 2 ] && [ "$(grep -c '"chunk_free"' "$work/rec")" = 2 ]
    check "the panel block's payload before the write, whole" \
        grep -q '"chunk":{"ref":[0-9]*,"size":4096,"before":"a10c0000000000000001000000000000030a11181f' "$work/rec"
    check "a closing line" grep -q '"end":{.*"how":"exit"' "$work/rec"
    check "the catalogue's reading beside the bytes" \
        grep -q '"decoded":{"service":"DISP","command":"SetSrcWin","request":{"mask":1,"win":\[16,9,1888,1062\]}' "$work/rec"
    start_daemon fresh
    sim fresh replay "$work/rec" >"$work/replay.out" 2>&1
    check "replayed with no difference" [ $? = 0 ]
    check "the replay's summary" contains "$work/replay.out" "replayed 19 calls: 0 recorded failures not applied, 0 differences"
    check "the fresh daemon's state is the recorded one's (dispsim state --json)" same_state tv fresh
    # Step by step: two calls sent, then q.
    start_daemon stepped
    printf '\n\nq\n' | sim stepped replay --step "$work/rec" >"$work/step.out" 2>&1
    check "--step shows the call before sending it" contains "$work/step.out" "call 1: DISP SetVideoSrcToDisp disp=0x0 src=0x1"
    check "--step stops at q, after two calls" contains "$work/step.out" "replayed 2 calls"
    start_daemon snap
    mkdir "$work/snaps"
    sim snap replay --until 9 --snapshot-each "$work/snaps" "$work/rec" >/dev/null 2>&1
    check "--until 9 --snapshot-each: a PNG for each of the 9 settings" [ "$(ls "$work/snaps" | wc -l)" = 9 ]
    check "the snapshot after call 9 is a PNG" cmp -s -n 8 "$work/snaps/000009.png" <(printf '\211PNG\r\n\032\n')
    # A difference is reported: the daemon now refuses a recorded call.
    sim fresh reset
    sim fresh fault fail SetHue result -5
    sim fresh replay "$work/rec" >"$work/differ.out" 2>&1
    check "a difference fails the replay" [ $? = 1 ]
    check "one line that names the call and both results" contains "$work/differ.out" "call 6 SetHue: result -5, recorded 0"
    ;;
answer-from)
    start_daemon tv
    sim tv fault fail SetHue
    record tv rec "$tv_app" 3
    check "the injected failure failed tv_app" [ "$(cat "$work/rec.status")" = 1 ]
    check "... as recorded: result -1" grep -qE '"service":9,"request":"1900[^"]*",("reply":"[^"]*",)?"result":-1' "$work/rec"
    start_daemon answer --answer-from "$work/rec"
    sim answer reset
    record answer again "$tv_app" 3
    check "the application exits as it did" cmp -s "$work/rec.status" "$work/again.status"
    # liblog's lines carry the time and the pid: the words after them.
    said() { sed -E 's/^DispMiddleware ([A-Z]) [0-9-]+ [0-9:]+ +[0-9]+ +[0-9]+ /DispMiddleware \1 /' "$1"; }
    check "and says what it said (the failure included)" cmp -s <(said "$work/rec.out") <(said "$work/again.out")
    check "... which is the failure" contains "$work/again.out" "tv_app: setting the hue failed"
    check "every call gets the recorded result and reply" \
        cmp -s <(sed -E 's/^\[[0-9]+\] //' "$work/rec.trace") <(sed -E 's/^\[[0-9]+\] //' "$work/again.trace")
    sim answer status >"$work/status.out"
    check "dispsim status counts 19 matched, 0 unmatched" contains "$work/status.out" "19 matched, 0 unmatched"
    check "the model kept nothing: the answers are the recording's" \
        contains <(sim answer state) "nothing set"
    # Another channel: its reads get what channel 3 set.
    start_daemon other --answer-from "$work/rec"
    record other five "$tv_app" 5
    check "another channel's read-backs are the recorded ones" contains "$work/five.out" "hue reads back 0x0, set 0x37"
    check "... the contrast too" contains "$work/five.out" "contrast reads back 0x83, set 0x85"
    ;;
strict)
    start_daemon tv
    record tv rec "$tv_app" 1
    start_daemon loose --answer-from "$work/rec"
    # Its one SetHue takes the recorded one; a second is one more than it holds.
    record loose query "$probe" return 2
    check "a call the recording does not hold: the model answers" [ "$(calls "$work/query")" = 2 ] &&
        ! grep -q '"result":-42' "$work/query"
    check "counted as unmatched" contains <(sim loose status --json) '"unmatched": 1'
    start_daemon strict --answer-from "$work/rec" --strict
    record strict refused "$probe" return 2
    check "--strict refuses it (-42)" grep -qE '"request":"19000000[0-9a-f]*",("reply":"[0-9a-f]*",)?"result":-42' "$work/refused"
    env -u LD_PRELOAD "$daemon" --socket "$work/x" --strict 2>"$work/x.log"
    check "--strict alone is a usage error" [ $? = 2 ]
    ;;
diff)
    start_daemon tv
    record tv one "$tv_app" 1
    sim tv reset
    sim tv fault fail SetDispWin
    record tv two "$tv_app" 2
    sim tv diff "$work/one" "$work/two" >"$work/diff.out" 2>&1
    check "two channel changes differ (exit 1)" [ $? = 1 ]
    check "it names the window that differs" contains "$work/diff.out" "disp_win mask=0x1 disp=0x0: A win=(0,0,1920,1080), B not set"
    check "and the call where they part" contains "$work/diff.out" "A call 4 SetDispWin win=(0,0,1920,1080); B no such change"
    check "the hue of each channel" contains "$work/diff.out" "hue disp=0x0: A hue=0x33, B hue=0x34"
    check "the source window is the same in both" sh -c "! grep -q '^src_win' '$work/diff.out'"
    sim tv diff --json "$work/one" "$work/two" >"$work/diff.json"
    check "--json names it too" grep -q '"setting": "disp_win mask=0x1 disp=0x0"' "$work/diff.json"
    sim tv diff "$work/one" "$work/one" >"$work/same.out"
    check "a recording against itself: no difference (exit 0)" [ $? = 0 ]
    ;;
reader)
    start_daemon tv
    record tv rec "$tv_app" 1
    sed '1s/"version":"1\.0"/"version":"2.0"/' "$work/rec" >"$work/newer"
    sim tv replay "$work/newer" >"$work/newer.out" 2>&1
    check "a newer major version is refused (exit 2)" [ $? = 2 ]
    check "with one clear line" contains "$work/newer.out" "recording format 2.0 is newer than this reader's 1.x"
    check "... and only one" [ "$(wc -l <"$work/newer.out")" = 1 ]
    sed '1s/"version":"1\.0"/"version":"1.7","later":{"field":1}/' "$work/rec" >"$work/minor"
    sim tv replay --until 0 "$work/minor" >"$work/minor.out" 2>&1
    check "a later minor version with an unknown field is read" [ $? = 0 ]
    grep -v '"end":' "$work/rec" >"$work/cut"
    start_daemon fresh
    sim fresh replay "$work/cut" >"$work/cut.out" 2>&1
    check "a recording without its closing line is read all the same" [ $? = 0 ]
    check "and said to be cut short" contains "$work/cut.out" "cut short: no closing line after event 23"
    env -u LD_PRELOAD "$daemon" --socket "$work/bad" --answer-from "$work/newer" 2>"$work/bad.log"
    check "dispsimd --answer-from refuses it too (exit 2)" [ $? = 2 ]
    check "... saying why" contains "$work/bad.log" "is newer than this reader's"
    ;;
exits)
    start_daemon tv
    for how in exit return; do
        record tv "$how" "$probe" "$how" 5
        check "$how: 5 calls, none lost" [ "$(calls "$work/$how")" = 5 ]
        check "$how: the closing line" grep -q '"end":{"t":[0-9]*,"events":5,"how":"exit"}' "$work/$how"
    done
    DISPSIM_SOCKET=$work/tv "$trace" --record "$work/term" -- "$probe" term 7 >"$work/term.out" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
        grep -q ready "$work/term.out" && break
        sleep 0.05
    done
    kill -TERM $pid
    wait $pid
    check "SIGTERM still ends the program (status 143)" [ $? = 143 ]
    check "SIGTERM: 7 calls, none lost" [ "$(calls "$work/term")" = 7 ]
    check "SIGTERM: the closing line says so" grep -q '"how":"signal","signal":15}' "$work/term"
    record tv abort "$probe" abort 3
    check "a crash: 3 calls, none lost" [ "$(calls "$work/abort")" = 3 ]
    check "a crash: no closing line" sh -c "! grep -q '\"end\":' '$work/abort'"
    sim tv replay --until 0 "$work/abort" >"$work/abort.out" 2>&1
    check "a crash: the reader says it was cut short" contains "$work/abort.out" "cut short"
    ;;
*)
    echo "record_test.sh: no case '$case_name'"
    exit 2
    ;;
esac
finish
