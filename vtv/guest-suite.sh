# SPDX-License-Identifier: MIT
# The ARM build's GoogleTest programs, each run whole, on the virtual TV
# (busybox sh, from the tree): directly, no emulator; the end-to-end ones
# start the ARM dispsimd.  Two lanes side by side, the longest programs
# first (more lanes load the guest past the timing checks of some tests).  Prints one line per program and then
# "ARM suite: N passed, N failed" (test cases); the status is the number of
# programs that failed.
A=$VTV_TREE/build/arm
export DISPSIM_HOST_DAEMON="$A/sim/dispsimd"
unset DISPSIM_SOCKET
log=/tmp/suite
mkdir -p "$log"
# The tracer's tests make FIFOs in their build folder, which 9p cannot
# hold: that folder runs from a copy in the guest's tmpfs.
cp -a "$A/tests/trace" /tmp/trace-tests && mount -o bind /tmp/trace-tests "$A/tests/trace"

# Seconds each took here once; the rest count 5.
weight() {
    case $1 in
        dispctl_sim_test) echo 120 ;; compliance_test) echo 60 ;; sim_e2e_test) echo 45 ;;
        sim_attack_test) echo 25 ;; dispctl_test) echo 16 ;; dispctl_attack_test) echo 9 ;;
        sim_preload_test | trace_test) echo 7 ;; *) echo 5 ;;
    esac
}

run_one() {
    program=$1
    name=${program##*/}
    t0=$(date +%s)
    if [ "$name" = sim_preload_test ]; then
        LD_PRELOAD=$A/sim/chunkmem/libdispsim-chunkmem.so "$program" --gtest_color=no >"$log/$name" 2>&1
    else
        "$program" --gtest_color=no >"$log/$name" 2>&1
    fi
    echo "$? $(($(date +%s) - t0))" >"$log/$name.rc"
}

# Each program to the lane with the least work so far, longest first.
for program in "$A"/tests/*/*_test; do
    name=${program##*/}
    [ "$name" != chunkmem_device_test ] || continue # run against the module on its own
    echo "$(weight "$name") $program"
done | sort -rn >/tmp/suite.list
work1=0 work2=0
while read -r w program; do
    if [ "$work1" -le "$work2" ]; then
        echo "$program" >>/tmp/suite.lane1
        work1=$((work1 + w))
    else
        echo "$program" >>/tmp/suite.lane2
        work2=$((work2 + w))
    fi
done </tmp/suite.list
for lane in /tmp/suite.lane*; do
    (while read -r program; do run_one "$program"; done <"$lane") &
done
wait

passed=0 failed=0 bad=0
for program in "$A"/tests/*/*_test; do
    name=${program##*/}
    [ -f "$log/$name.rc" ] || continue
    read -r rc took <"$log/$name.rc"
    p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log/$name" | tail -n 1)
    f=$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\{0,1\}$/\1/p' "$log/$name" | tail -n 1)
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-0}))
    echo "suite: $name: status $rc, ${p:-0} passed, ${f:-0} failed, $took s"
    if [ "$rc" -ne 0 ]; then
        bad=$((bad + 1))
        grep -E -A6 'Failure$' "$log/$name" | head -n 40
        [ "${f:-0}" -ne 0 ] || failed=$((failed + 1)) # a program that died counts once at least
    fi
done
echo "ARM suite: $passed passed, $failed failed"
exit "$bad"
