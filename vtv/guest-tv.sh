# SPDX-License-Identifier: MIT
# The start of ./run tv's session on the virtual TV (busybox sh, from the
# tree): the ARM dispsimd as the driver, on /dev/chunkmem, with its live view
# on port 8080 (forwarded to the host's loopback), and a login profile that
# puts the ARM build's programs on PATH and names the daemon.
A=$VTV_TREE/build/arm
mkdir -m 700 /tmp/dispsim
export DISPSIM_SOCKET=/tmp/dispsim/driver
"$A/sim/dispsimd" --socket "$DISPSIM_SOCKET" --trace /tmp/dispsimd.trace --http 0.0.0.0:8080 2>/tmp/dispsimd.err &
i=0
# Ready when it says so: the socket is there a moment before it accepts.
while ! grep -q "listening on" /tmp/dispsimd.err 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
cat /tmp/dispsimd.err
cat >/etc/profile <<PROFILE
export DISPSIM_SOCKET=$DISPSIM_SOCKET
export PATH=$A/sim:$A/tools/dispctl:$A/tools/compliance:$A/tools/trace:$A/examples:/bin
PS1='tv# '
PROFILE
lsmod | grep chunkmem
echo "vtv: dispsimd runs as the driver (trace: /tmp/dispsimd.trace); try: dispctl dump, dispsim status, tv_app"
