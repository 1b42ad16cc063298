# SPDX-License-Identifier: MIT
# Sourced by the virtual TV's guest scripts (busybox sh): one line per step,
# "vtv: STEP ok" or "vtv: STEP FAILED", the failures counted in $failed;
# and the tmpfs copy of a build folder.
failed=0
step() {
    name=$1
    shift
    echo "== $name"
    if "$@"; then echo "vtv: $name ok"; else echo "vtv: $name FAILED"; failed=$((failed + 1)); fi
}
loaded() { lsmod | grep chunkmem; }

# A build folder whose tests make FIFOs in it, which 9p cannot hold, run
# from a copy in the guest's tmpfs bound over it.  The host's own run of
# the same tests may be making and removing scratch folders there as it is
# copied: what vanishes is left out, the rest is copied.
tmpfs_copy() {
    copy=/tmp/tmpfs-copy-$(echo "$1" | tr / _)
    mkdir -p "$copy"
    cp -a "$1/." "$copy/" 2>/dev/null
    mount -o bind "$copy" "$1" || { echo "vtv: no tmpfs copy of $1"; return 1; }
}
