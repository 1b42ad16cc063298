# SPDX-License-Identifier: MIT
# The ARM build's GoogleTest programs on the virtual TV (busybox sh, from the
# tree): directly, no emulator; the end-to-end ones start the ARM dispsimd.
# The suite is cut into VTV_SHARDS shards (GoogleTest's own sharding: every
# program runs in each, with every VTV_SHARDS-th case) and run in as many
# lanes; this guest runs VTV_LANES lanes side by side: VTV_FIRST_LANE and
# every VTV_LANE_STRIDE-th after it, so that several guests share the work
# and neighbouring lanes, which take neighbouring shards, run in different
# guests.  Prints one line per program and shard, then
# "ARM suite: N passed, N failed" (test cases); the status is the number of
# programs that failed.
A=$VTV_TREE/build/arm
shards=${VTV_SHARDS:-2} lanes=${VTV_LANES:-2} first=${VTV_FIRST_LANE:-0} stride=${VTV_LANE_STRIDE:-1}
export DISPSIM_HOST_DAEMON="$A/sim/dispsimd" GTEST_TOTAL_SHARDS=$shards
unset DISPSIM_SOCKET
log=/tmp/suite
mkdir -p "$log"
# The tracer's tests make FIFOs in their build folder, which 9p cannot
# hold: that folder runs from a copy in the guest's tmpfs.
. "$VTV_TREE/vtv/guest-steps.sh"
tmpfs_copy "$A/tests/trace"

# The device's own checks run on their own (vtv/guest-device.sh).
programs() {
    for program in "$A"/tests/*/*_test; do
        [ "${program##*/}" = chunkmem_device_test ] || echo "$program"
    done
}

run_one() {
    program=$1 shard=$2
    out=$log/${program##*/}.$shard
    t0=$(date +%s)
    if [ "${program##*/}" = sim_preload_test ]; then
        GTEST_SHARD_INDEX=$shard LD_PRELOAD=$A/sim/chunkmem/libdispsim-chunkmem.so "$program" --gtest_color=no >"$out" 2>&1
    else
        GTEST_SHARD_INDEX=$shard "$program" --gtest_color=no >"$out" 2>&1
    fi
    echo "$? $(($(date +%s) - t0))" >"$out.rc"
}

# Lane g (of all guests' lanes) runs shard (g + i) mod VTV_SHARDS of the
# i-th program: every shard of every program runs once, and the long shards
# of the long programs fall to different lanes.
j=0
while [ "$j" -lt "$lanes" ]; do
    lane=$((first + j * stride))
    [ "$lane" -lt "$shards" ] || break
    (
        i=0
        for program in $(programs); do
            run_one "$program" $(((lane + i) % shards))
            i=$((i + 1))
        done
    ) &
    j=$((j + 1))
done
wait

passed=0 failed=0 bad=0
for program in $(programs); do
    name=${program##*/}
    for rc_file in "$log/$name".*.rc; do
        [ -f "$rc_file" ] || continue
        out=${rc_file%.rc}
        read -r rc took <"$rc_file"
        p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out" | tail -n 1)
        f=$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\{0,1\}$/\1/p' "$out" | tail -n 1)
        passed=$((passed + ${p:-0}))
        failed=$((failed + ${f:-0}))
        echo "suite: $name shard ${out##*.}: status $rc, ${p:-0} passed, ${f:-0} failed, $took s"
        if [ "$rc" -ne 0 ]; then
            bad=$((bad + 1))
            grep -E -A6 'Failure$' "$out" | head -n 40
            [ "${f:-0}" -ne 0 ] || failed=$((failed + 1)) # a program that died counts once at least
        fi
    done
done
echo "ARM suite: $passed passed, $failed failed"
exit "$bad"
