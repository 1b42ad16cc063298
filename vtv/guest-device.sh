# SPDX-License-Identifier: MIT
# Run on the virtual TV by busybox sh (vtv/boot OUT vtv/guest-device.sh),
# from the tree: the ARM build's dispsimd as the driver, on the kernel's
# /dev/chunkmem, the module's own checks, the ARM build's programs against
# it, and the test cases of tool transfers with the device in place of the
# stand-in.  The status is the number of steps failed.
A=$VTV_TREE/build/arm
. "$VTV_TREE/vtv/guest-steps.sh"
step "module loaded" loaded

# The driver: the ARM dispsimd, on a socket in the guest's tmpfs (9p has
# no sockets), taking chunks from /dev/chunkmem.
export DISPSIM_SOCKET=/tmp/dispsim/driver
mkdir -m 700 /tmp/dispsim
"$A/sim/dispsimd" --socket "$DISPSIM_SOCKET" --trace /tmp/dispsimd.trace --http 0.0.0.0:8080 2>/tmp/dispsimd.err &
daemon=$!
i=0
# Ready when it says so: the socket is there a moment before it accepts.
while ! grep -q "listening on" /tmp/dispsimd.err 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
cat /tmp/dispsimd.err
using_device() { kill -0 "$daemon" && grep -q "tool chunks from /dev/chunkmem" /tmp/dispsimd.err; }
step "dispsimd on /dev/chunkmem" using_device

# Recorded on the TV first, on the fresh driver: the host replays it
# (gates/check-vtv) and must end in the same state.
rm -f "$VTV_OUT/tv.rec" "$VTV_OUT/tv-state.json"
record() {
    "$A/tools/trace/dispmw-trace" --record "$VTV_OUT/tv.rec" -- "$A/examples/tv_app" >/dev/null &&
        "$A/sim/dispsim" state --json >"$VTV_OUT/tv-state.json"
}
step "tv_app recorded" record

step "chunkmem device checks" "$A/tests/chunkmem_device/chunkmem_device_test"
step "compliance with tool writes" "$A/tools/compliance/dispmw-compliance" \
    --allow-tool-writes --panel-scratch 0xc0de --pq-scratch 0x7e57
step "dispctl dump" "$A/tools/dispctl/dispctl" dump
sim_status() { "$A/sim/dispsim" status; }
step "dispsim status" sim_status

# dispsim run on an ARM machine: the ARM program runs as it is, with its
# own private daemon and the stand-in.
run_direct() { "$A/sim/dispsim" run -- "$A/examples/tv_app" >/dev/null; }
step "dispsim run tv_app" run_direct

kill "$daemon"
wait "$daemon"
echo "== dispsimd's trace, last lines"
tail -n 5 /tmp/dispsimd.trace

# The test cases that carry tool blocks through the chunk memory stand-in,
# once more through the kernel's /dev/chunkmem: nothing preloaded, each
# test's own dispsimd taking the chunks from the device.
tmpfs_copy "$A/tests/trace"
on_device() {
    DISPSIM_HOST_DAEMON=$A/sim/dispsimd DISPMW_TEST_CHUNK_DEVICE=1 \
        "$A/tests/$1" --gtest_color=no --gtest_brief=1 ${2:+--gtest_filter=$2}
}
step "dispctl's tool cases on /dev/chunkmem" on_device dispctl_sim/dispctl_sim_test '*Tool*:*Block*:*ReadOfNothing*'
step "compliance's cases on /dev/chunkmem" on_device compliance/compliance_test
step "the tracer's tool case on /dev/chunkmem" on_device trace/trace_sim_test
echo "vtv: $failed failed"
exit "$failed"
