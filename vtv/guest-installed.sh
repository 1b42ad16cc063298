# SPDX-License-Identifier: MIT
# Sourced by vtv/guest-check.sh when the guest has the Debian armhf disk
# ($VTV_ROOT, vtv/base-root): the project's armhf packages ($VTV_OUT/pkgs)
# installed there by dpkg, their scripts and triggers run, and the product
# used as installed: dispsimd as the driver on /dev/chunkmem, the
# compliance checks with tool writes, dispctl, and tv_app on the installed
# libraries.  Uses step() of guest-check.sh.
R=$VTV_ROOT
in_root() {
    chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C TMPDIR=/tmp PAGER=cat DPKG_PAGER=cat COLUMNS=160 \
        DEBIAN_FRONTEND=noninteractive DISPSIM_SOCKET=/run/dispsim/driver "$@"
}
mkdir -p "$R/pkgs"
mount -o bind "$VTV_OUT/pkgs" "$R/pkgs"
ours=$(for deb in "$VTV_OUT"/pkgs/*.deb; do deb=${deb##*/}; echo "${deb%%_*}"; done)
# shellcheck disable=SC2086 # one name each
install_debs() { in_root sh -c 'dpkg -i /pkgs/*.deb' && in_root dpkg --audit && in_root dpkg -l $ours; }
step "dpkg -i of the armhf packages" install_debs
# The ldconfig trigger ran: the loader's cache names the library.
cached() { in_root ldconfig -p | grep -E 'lib(dispmw|drvipc)\.so\.1 '; }
step "ldconfig trigger" cached

mkdir -p -m 700 "$R/run/dispsim"
in_root dispsimd --socket /run/dispsim/driver --no-trace 2>"$R/tmp/dispsimd.err" &
daemon=$!
i=0
while [ ! -S "$R/run/dispsim/driver" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
cat "$R/tmp/dispsimd.err"
installed_driver() { kill -0 "$daemon" && grep -q "tool chunks from /dev/chunkmem" "$R/tmp/dispsimd.err"; }
step "installed dispsimd on /dev/chunkmem" installed_driver
step "installed compliance with tool writes" in_root dispmw-compliance \
    --allow-tool-writes --panel-scratch 0xc0de --pq-scratch 0x7e57
step "installed dispctl dump" in_root dispctl dump
# tv_app is not packaged: the ARM build's, whose runpath into the build
# tree does not exist in the installed system, takes the installed library.
cp "$VTV_TREE/build/arm/examples/tv_app" "$R/tmp/tv_app"
tv_app_installed() { in_root /tmp/tv_app >/dev/null && in_root dispsim status; }
step "tv_app on the installed library" tv_app_installed
kill "$daemon"
wait "$daemon"
rm -f "$R/tmp/tv_app"
umount "$R/pkgs"
