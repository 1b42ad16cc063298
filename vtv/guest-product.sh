# SPDX-License-Identifier: MIT
# Run on the virtual TV by busybox sh (vtv/boot --disk IMG OUT
# vtv/guest-product.sh), from the tree, with the Debian armhf disk
# ($VTV_ROOT, vtv/base-root): the project's armhf packages ($VTV_OUT/pkgs)
# installed there by dpkg, their scripts and triggers run, and the product
# used as installed: dispsimd as the driver on /dev/chunkmem, the compliance
# checks with tool writes, dispctl, tv_app built on the TV against the
# installed libdispmw-dev, and the packages' autopkgtests.  The status is
# the number of steps failed.
. "$VTV_TREE/vtv/guest-steps.sh"
step "module loaded" loaded
R=${VTV_ROOT:?no disk}
in_root() {
    chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C TMPDIR=/tmp PAGER=cat DPKG_PAGER=cat COLUMNS=160 \
        DEBIAN_FRONTEND=noninteractive DISPSIM_SOCKET=/run/dispsim/driver "$@"
}
mkdir -p "$R/src"
# The source tree, read-only, for the autopkgtests (they run from it).
mount -o bind,ro "$VTV_TREE" "$R/src"
ours=$(for deb in "$VTV_OUT"/pkgs/*.deb; do deb=${deb##*/}; echo "${deb%%_*}"; done)
# shellcheck disable=SC2086 # one name each
install_debs() { install_packages "$R" && in_root dpkg --audit && in_root dpkg -l $ours; }
step "dpkg -i of the armhf packages" install_debs
# The ldconfig trigger ran: the loader's cache names the library.
cached() { in_root ldconfig -p | grep -E 'lib(dispmw|drvipc)\.so\.1 '; }
step "ldconfig trigger" cached

mkdir -p -m 700 "$R/run/dispsim"
# Started as itself, not through in_root, so that $! is the daemon.
chroot "$R" /usr/bin/env -i PATH=/usr/bin:/bin dispsimd --socket /run/dispsim/driver --no-trace 2>"$R/tmp/dispsimd.err" &
daemon=$!
i=0
while ! grep -q "listening on" "$R/tmp/dispsimd.err" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
cat "$R/tmp/dispsimd.err"
installed_driver() { kill -0 "$daemon" && grep -q "tool chunks from /dev/chunkmem" "$R/tmp/dispsimd.err"; }
step "installed dispsimd on /dev/chunkmem" installed_driver
step "installed compliance with tool writes" in_root dispmw-compliance \
    --allow-tool-writes --panel-scratch 0xc0de --pq-scratch 0x7e57
step "installed dispctl dump" in_root dispctl dump
# tv_app, built on the TV with its compiler against the installed headers
# and library, as an application developer would.
tv_app_installed() {
    in_root sh -c 'gcc -std=c99 -Wall -Werror -o /tmp/tv_app /src/examples/tv_app.c $(pkg-config --cflags --libs dispmw)' &&
        in_root /tmp/tv_app >/dev/null && in_root dispsim status
}
step "tv_app built and run on the installed library" tv_app_installed
kill "$daemon"
wait "$daemon"

# The autopkgtests of debian/tests/control, as autopkgtest runs them: from
# the source tree, each in a scratch folder of its own ($AUTOPKGTEST_TMP),
# its Depends installed.  A test whose Depends has a package that a cross
# build does not make is said so and skipped.
autopkgtests() {
    bad=0
    for t in $(sed -n 's/^Tests: *//p' "$VTV_TREE/debian/tests/control"); do
        deps=$(awk -v t="$t" '/^Tests:/ { on = ($2 == t) } on && /^Depends:/ { sub(/^Depends: */, ""); print }' \
            "$VTV_TREE/debian/tests/control" | tr -d ' ' | tr ',' ' ')
        missing=""
        for d in $deps; do in_root dpkg-query -W -f '${Status}\n' "$d" 2>/dev/null | grep -q 'ok installed' || missing="$missing $d"; done
        if [ -n "$missing" ]; then
            echo "autopkgtest $t: SKIP (not installed:$missing)"
            continue
        fi
        if in_root sh -c "mkdir -p /tmp/adt-$t && cd /src && AUTOPKGTEST_TMP=/tmp/adt-$t sh debian/tests/$t"; then
            echo "autopkgtest $t: PASS"
        else
            echo "autopkgtest $t: FAIL"
            bad=$((bad + 1))
        fi
    done
    [ "$bad" -eq 0 ]
}
step "autopkgtests" autopkgtests
umount "$R/src"
echo "vtv: $failed failed"
exit "$failed"
