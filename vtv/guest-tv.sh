# SPDX-License-Identifier: MIT
# The start of ./run tv's session on the virtual TV (busybox sh, from the
# tree), on the product's disk ($VTV_ROOT, vtv/product-disk): the project's
# armhf packages installed by dpkg, the installed dispsimd as the driver on
# /dev/chunkmem with its live view on port 8080 (forwarded to the host's
# loopback), and a login shell in the installed system.
R=${VTV_ROOT:?no disk}
. "$VTV_TREE/vtv/guest-steps.sh"
in_root() {
    chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C TERM=linux "$@"
}
echo "vtv: installing the armhf packages with dpkg"
install_packages "$R" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
in_root dpkg -l 'libdispmw*' 'dispmw-*' | grep '^ii'
mkdir -p -m 700 "$R/run/dispsim"
in_root dispsimd --socket /run/dispsim/driver --trace /tmp/dispsimd.trace --http 0.0.0.0:8080 2>"$R/tmp/dispsimd.err" &
i=0
# Ready when it says so: the socket is there a moment before it accepts.
while ! grep -q "listening on" "$R/tmp/dispsimd.err" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
cat "$R/tmp/dispsimd.err"
lsmod | grep chunkmem
# The console's login shell goes straight into the installed system.
cat >/etc/profile <<PROFILE
exec chroot $R /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C TERM=linux \
    DISPSIM_SOCKET=/run/dispsim/driver PS1='tv# ' /bin/bash --norc -i
PROFILE
echo "vtv: dispsimd runs as the driver (trace: /tmp/dispsimd.trace); try: dispctl dump, dispsim status, dispmw-compliance"
