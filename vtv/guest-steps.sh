# SPDX-License-Identifier: MIT
# Sourced by the virtual TV's guest scripts (busybox sh): one line per step,
# "vtv: STEP ok" or "vtv: STEP FAILED", the failures counted in $failed.
failed=0
step() {
    name=$1
    shift
    echo "== $name"
    if "$@"; then echo "vtv: $name ok"; else echo "vtv: $name FAILED"; failed=$((failed + 1)); fi
}
loaded() { lsmod | grep chunkmem; }
step "module loaded" loaded
