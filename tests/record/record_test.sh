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
#   files        --record replaces, --append adds, 0600; another user's file,
#                a link, a FIFO, a missing folder refused before the start
#   disk         a 64 KiB tmpfs filled and freed while recording: a gap line,
#                every whole line replayed, the gap named
#   args         long non-ASCII arguments kept exactly
#   fork         a child's calls recorded, replayed and counted as its own
#   failures     recorded failures not replayed; infinities still JSON
#   big          a sparse 64 GiB recording refused at once; peak memory bounded
#   chunks       a reference granted twice: replay frees the first chunk
#   blocks       diff: whole blocks, every instance, in linear time
# The programs and the daemon come from the environment (CMakeLists.txt).
# The daemons are started here, not through `dispsim run`: a case keeps
# several side by side under names of its own (a recording made against
# one is replayed into another, their states compared), with options that
# run does not pass on (--carveout-size); each is killed at the end.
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
    [ -z "$mounted" ] || umount "$mounted"
    [ -n "${RECORD_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() { # check WHAT COMMAND...: COMMAND must succeed
    checking=$1
    shift
    if "$@"; then echo "ok: $checking"; else
        echo "FAIL: $checking"
        failures=$((failures + 1))
    fi
}
also() { # also COMMAND...: COMMAND must succeed too, for the last check's WHAT
    "$@" && return 0
    echo "FAIL: $checking: $*"
    failures=$((failures + 1))
}
not() { ! "$@"; }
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
# (given 20 s to listen: only a hung start takes that long)
start_daemon() {
    local name=$1
    shift
    env -u LD_PRELOAD "$daemon" --socket "$work/$name" --no-trace "$@" 2>"$work/$name.log" &
    pids+=($!)
    for _ in $(seq 400); do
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
headers() { grep -c '^{"format":"dispmw-recording"' "$1"; }
is_arm() { [ "$(od -An -tu2 -j18 -N2 "$1" | tr -d ' ')" = 40 ]; }
# peak NAME COMMAND...: COMMAND's output in $work/NAME.out, its status in
# NAME.status, its peak resident memory (KiB, ru_maxrss) in NAME.peak, its
# time (ms) in NAME.ms
peak() {
    local name=$1
    shift
    env -u LD_PRELOAD python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
with open(sys.argv[1] + ".out", "w") as out:
    r = subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
ms = int((time.monotonic() - start) * 1000)
for ext, v in ((".status", r.returncode), (".peak", resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss), (".ms", ms)):
    open(sys.argv[1] + ext, "w").write(str(v))
' "$work/$name" "$@"
}
kib() { echo $((($(stat -c %s "$1") + 1023) / 1024)); }
same_state() { cmp -s <(sim "$1" state --json) <(sim "$2" state --json); }

case $case_name in
record)
    start_daemon tv
    record tv rec "$tv_app" 3
    check "tv_app ran under the recorder" [ "$(cat "$work/rec.status")" = 0 ]
    check "a header naming the program and its argument" \
        grep -qE '^\{"format":"dispmw-recording","version":"1\.1","run":"[^"]+",.*"args":\[[^]]*"3"\]' "$work/rec"
    # The emulator's machine on ARM, the host's natively.
    if [ "$(od -An -tu2 -j18 -N2 "$tv_app" | tr -d ' ')" = 40 ]; then arch=arm; else arch=x86_64; fi
    check "the header names the machine ($arch)" grep -qE "^\\{[^}]*\"arch\":\"$arch" "$work/rec"
    check "a line per call: tv_app's 17 display calls and 2 tool transfers" [ "$(calls "$work/rec")" = 19 ]
    check "the chunk grants and frees as lines of their own" [ "$(grep -c '"chunk_alloc"' "$work/rec")" = 2 ]
    also [ "$(grep -c '"chunk_free"' "$work/rec")" = 2 ]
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
    sim snap replay --snapshot-each "$work/none" "$work/rec" >"$work/none.out" 2>&1
    check "--snapshot-each with a missing folder: exit 2, saying it is missing" [ $? = 2 ]
    also contains "$work/none.out" "No such file or directory (make the folder first)"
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
    check "a call the recording does not hold: the model answers" [ "$(calls "$work/query")" = 2 ]
    also not grep -q '"result":-42' "$work/query"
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
    check "and the call where they part: B's refused at its place, with its result" contains "$work/diff.out" \
        "A call 4 SetDispWin win=(0,0,1920,1080); B call 4 SetDispWin win=(0,0,1920,1080) refused (result -1)"
    check "the hue of each channel" contains "$work/diff.out" "hue disp=0x0: A hue=0x33, B hue=0x34"
    check "the source window is the same in both" sh -c "! grep -q '^src_win' '$work/diff.out'"
    sim tv diff --json "$work/one" "$work/two" >"$work/diff.json"
    check "--json names it too" grep -q '"setting": "disp_win mask=0x1 disp=0x0"' "$work/diff.json"
    check "--json: values as JSON fields, the refusal with its result" env -u LD_PRELOAD python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
w = [x for x in d["differ"] if x["setting"] == "disp_win mask=0x1 disp=0x0"][0]
h = [x for x in d["differ"] if x["setting"] == "hue disp=0x0"][0]
assert w["a"] == {"win": [0, 0, 1920, 1080]} and w["b"] is None, w
b = w["parting"]["b"]
assert b["refused"] is True and b["result"] == -1 and b["values"] == {"win": [0, 0, 1920, 1080]}, b
assert h["a"] == {"hue": 0x33} and h["b"] == {"hue": 0x34}, h
' "$work/diff.json"
    sim tv diff "$work/one" "$work/one" >"$work/same.out"
    check "a recording against itself: no difference (exit 0)" [ $? = 0 ]
    ;;
reader)
    start_daemon tv
    record tv rec "$tv_app" 1
    sed '1s/"version":"1\.1"/"version":"2.0"/' "$work/rec" >"$work/newer"
    sim tv replay "$work/newer" >"$work/newer.out" 2>&1
    check "a newer major version is refused (exit 2)" [ $? = 2 ]
    check "with one clear line" contains "$work/newer.out" "recording format 2.0 is newer than this reader's 1.x"
    check "... and only one" [ "$(wc -l <"$work/newer.out")" = 1 ]
    sed '1s/"version":"1\.1"/"version":"1.7","later":{"field":1}/' "$work/rec" >"$work/minor"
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
files)
    start_daemon tv
    r=$work/r.rec
    DISPSIM_SOCKET=$work/tv "$trace" --record "$r" -- "$probe" return 3
    DISPSIM_SOCKET=$work/tv "$trace" --record "$r" -- "$probe" return 2
    check "--record twice: the second run only" [ "$(calls "$r")" = 2 ]
    also [ "$(headers "$r")" = 1 ]
    check "the recording is 0600" [ "$(stat -c %a "$r")" = 600 ]
    # The trace file and the recording are moved up to 200: no low descriptor left behind.
    DISPSIM_SOCKET=$work/tv "$trace" -- "$probe" fds 2 >"$work/fds.plain" 2>/dev/null
    DISPSIM_SOCKET=$work/tv "$trace" -o "$work/fds.trace" --record "$work/fds.rec" -- "$probe" fds 2 >"$work/fds.out"
    check "no low descriptor kept by the tracer ($(cat "$work/fds.out"))" cmp -s "$work/fds.plain" "$work/fds.out"
    also [ "$(calls "$work/fds.rec")" = 2 ]
    also [ "$(stat -c %a "$work/fds.trace")" = 600 ]
    chmod 644 "$r"
    DISPSIM_SOCKET=$work/tv "$trace" --record "$r" -- "$probe" return 1
    check "a recording of 0644 it replaces is made 0600" [ "$(stat -c %a "$r")" = 600 ]
    also [ "$(calls "$r")" = 1 ]
    DISPSIM_SOCKET=$work/tv "$trace" --record "$r" --append -- "$probe" return 4
    check "--append adds a run" [ "$(calls "$r")" = 5 ]
    also [ "$(headers "$r")" = 2 ]
    # A line another user appended (no "pid") is not the program's call.
    echo '{"n":9,"t":1,"service":9,"request":"190000000000000063000000","result":0}' >>"$r"
    start_daemon fresh
    sim fresh replay "$r" >"$work/nopid.out" 2>&1
    check "a line without pid: not replayed (5 calls), named, exit 1" [ $? = 1 ]
    also contains "$work/nopid.out" "replayed 5 calls of 2 processes"
    also contains "$work/nopid.out" '(no "pid": not a line of the recorder'"'"'s)'
    # What cannot be written is refused before the program starts (exit 2).
    touch "$work/theirs"
    chown 65534 "$work/theirs"
    chmod 666 "$work/theirs"
    ln -s "$r" "$work/link"
    mkfifo "$work/fifo"
    for target in "--record $work/none/r.rec" "-o $work/none/trace" "--record $work/theirs" "--record $work/link" \
        "--record $work/fifo" "-o $work/fifo"; do
        rm -f "$work/ran"
        # The program never runs: no preload, which on ARM makes the native
        # loader of the tracer's shell warn in a line of its own.
        # shellcheck disable=SC2086 # the option and its file
        (unset LD_PRELOAD && "$trace" $target -- touch "$work/ran" 2>"$work/refused.err")
        status=$?
        check "$target: exit 2 ($status) before the program runs, one line" [ $status = 2 ]
        also [ ! -e "$work/ran" ]
        also [ "$(wc -l <"$work/refused.err")" = 1 ]
    done
    check "another user's file is left as it was" [ ! -s "$work/theirs" ]
    if ! is_arm "$probe"; then
        # The tracer itself, preloaded by hand, refuses it too.
        DISPSIM_SOCKET=$work/tv DISPMW_RECORD=$work/theirs LD_PRELOAD="$(dirname "$trace")/libdispmw-trace.so $LD_PRELOAD" \
            "$probe" return 1 2>"$work/direct.err"
        check "the tracer refuses another user's file: nothing written" [ ! -s "$work/theirs" ]
        also contains "$work/direct.err" "another user's file; not recording"
    fi
    ;;
disk)
    mkdir "$work/small"
    if ! mount -t tmpfs -o size=64k,mode=0700 tmpfs "$work/small" 2>"$work/mount.err"; then
        echo "record.disk: skipped: cannot mount a tmpfs here ($(cat "$work/mount.err"))"
        exit 77
    fi
    mounted=$work/small
    start_daemon tv
    mkfifo "$work/steps"
    DISPSIM_SOCKET=$work/tv "$trace" --record "$work/small/rec" -- "$probe" steps 60 <"$work/steps" \
        >"$work/steps.out" 2>"$work/steps.err" &
    probe_pid=$!
    exec 3>"$work/steps"
    rounds() { # rounds N: wait until the probe has made N rounds of calls
        for _ in $(seq 400); do
            [ "$(grep -c ready "$work/steps.out")" -ge "$1" ] && return 0
            sleep 0.05
        done
        echo "FAIL: the probe did not make round $1"
        exit 1
    }
    rounds 1
    yes 0123456789abcdef | head -c 1000000 >"$work/small/fill" 2>"$work/fill.err" # the disk full
    echo >&3
    rounds 2
    rm "$work/small/fill" # room again
    echo >&3
    rounds 3
    exec 3>&-
    wait $probe_pid
    check "the program ran on (exit 0)" [ $? = 0 ]
    cp "$work/small/rec" "$work/rec"
    check "the recorder said so once on stderr" [ "$(grep -c 'no space left' "$work/steps.err")" = 1 ]
    check "a gap line marks the lines lost" grep -qE '^\{"pid":[0-9]+,"gap":\{"lines":[1-9][0-9]*,' "$work/rec"
    # A torn line ends where the gap line begins: glued to it, it is not whole.
    whole=$(grep -E '^\{"n":.*"service":.*\}$' "$work/rec" | grep -vc '"gap":')
    check "the calls after the gap are there ($whole whole lines)" [ "$whole" -ge 120 ]
    also [ "$whole" -lt 180 ]
    check "the closing line too" grep -q '"end":' "$work/rec"
    start_daemon fresh
    sim fresh replay "$work/rec" >"$work/replay.out" 2>&1
    check "replayed what it could: exit 1" [ $? = 1 ]
    check "every whole line replayed ($whole)" contains "$work/replay.out" "replayed $whole calls"
    check "the gap named, with the line after it" grep -qE 'lines? not written \(the disk was full\): [0-9]+ before line [0-9]+' "$work/replay.out"
    ;;
args)
    start_daemon tv
    long() { # long TEXT N: TEXT N times
        local s= i
        for ((i = 0; i < $2; i++)); do s+=$1; done
        printf '%s' "$s"
    }
    a1="$(long 'ä' 1000)1"
    a2="$(long '€' 700)2"
    a3="$(long '😀' 520)3"
    a4="$(long 'é"\' 500)4"
    a5="$(long 'ж ' 700)5"
    record tv args "$probe" return 1 "$a1" "$a2" "$a3" "$a4" "$a5"
    check "recorded with five arguments of about 2 KB" [ "$(cat "$work/args.status")" = 0 ]
    also [ "$(calls "$work/args")" = 1 ]
    check "every argument read back exactly" env -u LD_PRELOAD python3 -c '
import json, sys
header = json.loads(open(sys.argv[1], encoding="utf-8").readline())
sys.exit(0 if header["args"][-5:] == sys.argv[2:] else 1)
' "$work/args" "$a1" "$a2" "$a3" "$a4" "$a5"
    check "as UTF-8, not a byte at a time" grep -q 'ää' "$work/args"
    sim tv replay "$work/args" >"$work/args.replay" 2>&1
    check "the reader reads it" [ $? = 0 ]
    ;;
fork)
    start_daemon tv
    record tv forked "$probe" fork 3
    check "the parent's and the child's calls" [ "$(cat "$work/forked.status")" = 0 ]
    also [ "$(calls "$work/forked")" = 6 ]
    parent=$(head -1 "$work/forked" | grep -oE '"pid":[0-9]+' | head -1 | cut -d: -f2)
    child=$(grep -oE '^\{"pid":[0-9]+,"fork":\{"parent":'"$parent" "$work/forked" | grep -oE '[0-9]+' | head -1)
    check "a line says whose child it is" [ -n "$child" ]
    check "the child's calls under its own pid, numbered from 1" \
        grep -qE '^\{"n":1,"t":[0-9]+,"pid":'"$child"',' "$work/forked"
    start_daemon fresh
    sim fresh replay "$work/forked" >"$work/fork.out" 2>&1
    check "replayed, every process in order (exit 0)" [ $? = 0 ]
    check "each process's count shown" contains "$work/fork.out" "replayed 6 calls of 2 processes ($parent: 3, $child: 3)"
    check "... and what each is" contains "$work/fork.out" "(child of $parent) 3 calls"
    check "the child's last hue is the driver's" contains <(sim fresh state) "hue disp=0x0: hue=0x66"
    start_daemon one
    sim one replay --pid "$child" "$work/forked" >"$work/pid.out" 2>&1
    check "--pid: that process only" contains "$work/pid.out" "replayed 3 calls:"
    sim one replay --pid 1 "$work/forked" >"$work/nopid.out" 2>&1
    check "--pid of no process in it: exit 2" [ $? = 2 ]
    if ! is_arm "$probe"; then # an exec under the emulator would need the host to run ARM programs itself
        record tv execed "$probe" exec 2
        check "an exec in place: one file, a header for each image" [ "$(calls "$work/execed")" = 4 ]
        also [ "$(headers "$work/execed")" = 2 ]
        start_daemon again
        sim again replay "$work/execed" >"$work/exec.out" 2>&1
        check "replayed both images' calls, the exec shown" [ $? = 0 ]
        also contains "$work/exec.out" "(1 exec) 4 calls"
        also contains "$work/exec.out" "replayed 4 calls:"
    fi
    ;;
failures)
    start_daemon tv
    sim tv fault fail SetHue
    record tv failed "$probe" return 1
    check "the failure is recorded" [ "$(grep -c '"result":-1' "$work/failed")" = 1 ]
    start_daemon fresh
    sim fresh replay "$work/failed" >"$work/failed.out" 2>&1
    check "a recorded failure is not sent" contains "$work/failed.out" "replayed 0 calls: 1 recorded failures not applied"
    check "... so the driver kept nothing of them" contains <(sim fresh state) "nothing set"
    record tv infinite "$probe" infinite 0
    check "infinite saturations recorded" [ "$(calls "$work/infinite")" = 2 ]
    check "every line of it is JSON" env -u LD_PRELOAD python3 -c '
import json, sys
for line in open(sys.argv[1]):
    json.loads(line, parse_constant=lambda c: sys.exit("not JSON: " + c))
' "$work/infinite"
    sim fresh replay "$work/infinite" >"$work/infinite.out" 2>&1
    check "and the reader reads every line" [ $? = 0 ]
    also not grep -q "could not be read" "$work/infinite.out"
    ;;
big)
    start_daemon tv
    truncate -s 64G "$work/sparse"
    # Each program's own start and exit, measured here, is what "at once" is
    # judged against (reading the 64 GiB through takes many seconds); the
    # room is for a loaded machine's moments.
    peak dispsim-start "$dispsim" --version
    peak dispsimd-start "$daemon" --version
    for what in replay diff answer-from; do
        case $what in
        replay) peak "$what" "$dispsim" --socket "$work/tv" replay "$work/sparse" ;;
        diff) peak "$what" "$dispsim" diff "$work/sparse" "$work/sparse" ;;
        answer-from) peak "$what" "$daemon" --socket "$work/x" --no-trace --answer-from "$work/sparse" ;;
        esac
        [ $what = answer-from ] && start=dispsimd-start || start=dispsim-start
        most=$((4 * $(cat "$work/$start.ms") + 2000))
        check "$what: a sparse 64 GiB recording: exit 2, one line, in $(cat "$work/$what.ms") ms (under $most ms), $(cat "$work/$what.peak") KiB" \
            [ "$(cat "$work/$what.status")" = 2 ]
        also [ "$(wc -l <"$work/$what.out")" = 1 ]
        also [ "$(cat "$work/$what.ms")" -lt $most ]
        also contains "$work/$what.out" "line 1: longer than"
        check "$what: the message quotes no more than 100 bytes" [ "$(wc -c <"$work/$what.out")" -lt 300 ]
    done
    # One 16 MiB line of '[', within the line bound.
    record tv small "$probe" return 1
    { head -1 "$work/small"; head -c $((16 * 1024 * 1024 - 1)) /dev/zero | tr '\0' '['; echo; grep '"service"' "$work/small"; } >"$work/deep"
    peak deep "$dispsim" --socket "$work/tv" replay "$work/deep"
    check "16 MiB of '[': the line skipped and named, the call replayed (exit 1)" [ "$(cat "$work/deep.status")" = 1 ]
    also contains "$work/deep.out" "line 2 (nested deeper than 64 levels)"
    also contains "$work/deep.out" "replayed 1 calls"
    # Under a sanitizer (its shadow memory, its quarantine) the figures are only shown.
    bounded() { [ "${RECORD_SANITIZED:-0}" = 1 ] || [ "$1" -le "$2" ]; }
    check "... in $(cat "$work/deep.peak") KiB, at most 3x its $(kib "$work/deep") KiB" \
        bounded "$(cat "$work/deep.peak")" $((3 * $(kib "$work/deep")))
    # A large recording: 64 MiB of calls and tool blocks.
    env -u LD_PRELOAD python3 - "$work/large" <<'PY'
import sys
out = open(sys.argv[1], "w")
out.write('{"format":"dispmw-recording","version":"1.1","program":"/bin/app","args":["app"],"pid":7}\n')
n = 0
block = "a10c0000000000000000040000000000" + "5a" * (256 * 1024)
while out.tell() < 64 * 1024 * 1024:
    n += 1
    if n % 500 == 0:
        out.write('{"n":%d,"pid":7,"service":12,"request":"01000000","result":0,"chunk":{"ref":1,"size":1048576,"before":"%s","after":"%s"}}\n' % (n, block, block))
    else:
        out.write('{"n":%d,"t":%d,"pid":7,"tid":7,"service":9,"request":"19000000%08x%08x","result":0,"decoded":{"service":"DISP","command":"SetHue"}}\n' % (n, n, n % 4096, n % 256))
out.write('{"pid":7,"end":{"how":"exit"}}\n')
PY
    peak large "$dispsim" diff "$work/large" "$work/large"
    check "a 64 MiB recording against itself: the same (exit 0)" [ "$(cat "$work/large.status")" = 0 ]
    check "... in $(cat "$work/large.peak") KiB, at most 3x the $((2 * $(kib "$work/large"))) KiB read" \
        bounded "$(cat "$work/large.peak")" $((6 * $(kib "$work/large")))
    echo "peak memory: deep $(cat "$work/deep.peak") KiB for $(kib "$work/deep") KiB; large $(cat "$work/large.peak") KiB for 2 x $(kib "$work/large") KiB in $(cat "$work/large.ms") ms"
    ;;
chunks)
    # A reference granted three times without a free (the recorder missed
    # them): each earlier chunk goes back, or the third grant finds no room.
    start_daemon tv --carveout-size 1M
    block="a10c0000000000001000000000000000$(printf '%032d' 0)"
    {
        echo '{"format":"dispmw-recording","version":"1.1","program":"/bin/app","args":["app"],"pid":7}'
        for n in 1 2 3; do echo '{"n":'$n',"pid":7,"chunk_alloc":{"size":614400,"result":0,"ref":7}}'; done
        echo '{"n":4,"pid":7,"service":12,"request":"07000000","result":0,"chunk":{"ref":7,"size":614400,"before":"'"$block"'","after":"'"$block"'"}}'
        echo '{"n":5,"pid":7,"chunk_free":{"ref":7,"result":0}}'
        echo '{"pid":7,"end":{"how":"exit"}}'
    } >"$work/twice"
    sim tv replay "$work/twice" >"$work/twice.out" 2>&1
    check "a reference granted again: no chunk leaked, no difference (exit 0)" [ $? = 0 ]
    also contains "$work/twice.out" "replayed 1 calls: 0 recorded failures not applied, 0 differences"
    ;;
blocks)
    env -u LD_PRELOAD python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
head = '{"format":"dispmw-recording","version":"1.1","program":"/bin/app","args":["app"],"pid":7}\n'
def hue(n, disp, value): # SetHue's record: the code, the value, then the display
    return '{"n":%d,"pid":7,"service":9,"request":"19000000%s%s","result":0}\n' % (
        n, value.to_bytes(4, "little").hex(), disp.to_bytes(4, "little").hex())
def block(n, payload):
    h = (0xca1).to_bytes(4, "little") + bytes(4) + len(payload).to_bytes(4, "little") + bytes(4)
    b = (h + payload).hex()
    return '{"n":%d,"pid":7,"service":12,"request":"01000000","result":0,"chunk":{"ref":1,"size":4096,"before":"%s","after":"%s"}}\n' % (n, b, b)
payload = bytes(range(256))
other = bytearray(payload)
other[100] = 0xee
open(work + "/block-a", "w").write(head + block(1, payload))
open(work + "/block-b", "w").write(head + block(1, bytes(other)))
# More instances than the model holds: 5000 displays; B differs at 4500.
open(work + "/many-a", "w").write(head + "".join(hue(d + 1, d, 1) for d in range(5000)))
open(work + "/many-b", "w").write(head + "".join(hue(d + 1, d, 2 if d == 4500 else 1) for d in range(5000)))
# 4096 settings, then 100,000 setters over them; and the same setters over
# 16 settings, the reference of the same run.
for name, settings in (("setters", 4096), ("setters-few", 16)):
    with open(work + "/" + name, "w") as out:
        out.write(head)
        for n in range(1, settings + 1):
            out.write(hue(n, n - 1, 0))
        for n in range(settings + 1, settings + 100001):
            out.write(hue(n, n % settings, n % 256))
PY
    sim tv diff "$work/block-a" "$work/block-b" >"$work/block.out" 2>&1
    check "blocks that differ after byte 32 differ (exit 1)" [ $? = 1 ]
    check "... at the first differing byte" contains "$work/block.out" "first differing byte: offset 100: A 0x64, B 0xee"
    sim tv diff "$work/many-a" "$work/many-b" >"$work/many.out" 2>&1
    check "past the model's 4,096 instances: the one that differs (exit 1)" [ $? = 1 ]
    also contains "$work/many.out" "hue disp=0x1194: A hue=0x1, B hue=0x2"
    also contains "$work/many.out" "1 settings differ, 4999 the same"
    peak setters-few "$dispsim" diff "$work/setters-few" "$work/setters-few"
    peak setters "$dispsim" diff "$work/setters" "$work/setters"
    # Linear in the lines: under a second natively, as long as over 16
    # settings; re-rendering the model at each setter took 14 s, 256 times
    # the reference's work.  The room is for a loaded machine's moments.
    most=$((4 * $(cat "$work/setters-few.ms") + 1000))
    check "4,096 settings and 100,000 setters against themselves: the same, in $(cat "$work/setters.ms") ms (under $most ms: 4 times 16 settings' and 1 s)" \
        [ "$(cat "$work/setters.status")" = 0 ]
    also [ "$(cat "$work/setters-few.status")" = 0 ]
    also [ "$(cat "$work/setters.ms")" -lt $most ]
    ;;
*)
    echo "record_test.sh: no case '$case_name'"
    exit 2
    ;;
esac
finish
