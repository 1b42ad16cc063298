# SPDX-License-Identifier: MIT
# Run on the virtual TV by busybox sh (vtv/base-root): the second stage of
# the armhf base unpacked by vtv/base-root, as debootstrap does it: dpkg
# installs the packages that everything else's scripts need first, with
# their dependencies forced, then the rest, then configures what is left.
# The disk ($VTV_ROOT) holds the .debs in /debs; they go once it is done.
R=${VTV_ROOT:?no disk}
in_root() {
    chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
        DEBIAN_FRONTEND=noninteractive DEBCONF_NONINTERACTIVE_SEEN=true "$@"
}
debs_of() {
    for p in "$@"; do
        for f in "$R"/debs/"$p"_*.deb; do [ -e "$f" ] && echo "${f#"$R"}"; done
    done
}
t0=$(date +%s)
in_root dpkg --force-depends --install $(debs_of base-passwd) || exit 1
in_root dpkg --force-depends --install $(debs_of base-files) || exit 1
in_root dpkg --force-depends --install $(debs_of dpkg) || exit 1
in_root dpkg --force-depends --install $(debs_of libc6 libc-bin mawk perl-base debconf) || exit 1
echo "vtv: base: dpkg, the C library, perl-base and debconf in $(($(date +%s) - t0)) s"
in_root dpkg --force-depends --force-confold --force-unsafe-io --skip-same-version --install $(cd "$R" && ls debs/*.deb | sed "s|^|/|") || exit 1
in_root dpkg --configure -a || exit 1
audit=$(in_root dpkg --audit)
[ -z "$audit" ] || { echo "$audit"; exit 1; }
installed=$(in_root dpkg-query -W -f '${db:Status-Abbrev}\n' | grep -c '^ii')
echo "vtv: base: $installed packages installed (ii), dpkg --audit silent, $(($(date +%s) - t0)) s"
rm -rf "$R/debs"
