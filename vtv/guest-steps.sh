# SPDX-License-Identifier: MIT
# Sourced by the virtual TV's guest scripts (busybox sh): one line per step,
# "vtv: STEP ok" or "vtv: STEP FAILED", the failures counted in $failed;
# the tmpfs copy of a build folder; and the packages installed by dpkg.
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

# dpkg -i, in the installed system at $1, of the project's armhf packages
# ($VTV_OUT/pkgs) and of what they need beyond the base ($VTV_OUT/base/extra,
# vtv/base-root --for) at once, as apt would hand them over.
install_packages() {
    mkdir -p "$1/pkgs" "$1/extra" "$VTV_OUT/base/extra"
    mount -o bind "$VTV_OUT/pkgs" "$1/pkgs" && mount -o bind "$VTV_OUT/base/extra" "$1/extra" || return 1
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        sh -c 'dpkg -i $(ls /extra/*.deb 2>/dev/null) /pkgs/*.deb'
    status=$?
    umount "$1/extra" "$1/pkgs"
    return "$status"
}
