#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cmake/compile-slot, the launcher of ./run test's compilers: within a slot
# the command runs through the compiler cache, except the compiles whose
# side files (-fstack-usage, -fcallgraph-info) no cache gives back; without
# slots it runs as it is; the command's status is the launcher's.
#   compile_slot_test.sh <cmake/compile-slot>
set -u
slot=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # <what> <condition...>
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# A cache that notes what it ran, then runs it.
cat >"$scratch/cache" <<'CACHE'
#!/usr/bin/env bash
echo "$*" >>"${0%/*}/cached"
exec "$@"
CACHE
chmod +x "$scratch/cache"
# A compiler that notes what it was given.
cat >"$scratch/cc" <<'CC'
#!/usr/bin/env bash
echo "compiled $*" >>"${0%/*}/compiled"
exit "${STATUS:-0}"
CC
chmod +x "$scratch/cc"
run() { env DISPMW_COMPILE_SLOT_DIR="$scratch/slots" DISPMW_COMPILE_CACHE="$scratch/cache" "$@"; }

# In a slot: through the cache.
: >"$scratch/cached"
run DISPMW_COMPILE_SLOTS=2 "$slot" "$scratch/cc" -O2 -c a.cpp
check "a compile in a slot goes through the cache" grep -q -- '-O2 -c a.cpp' "$scratch/cached"
check "and is compiled" grep -q 'compiled -O2 -c a.cpp' "$scratch/compiled"

# The stack checks' compiles: never through the cache.
for flag in -fstack-usage -fcallgraph-info=su; do
    : >"$scratch/cached"
    run DISPMW_COMPILE_SLOTS=2 "$slot" "$scratch/cc" "$flag" -c b.cpp
    check "$flag is not cached" test ! -s "$scratch/cached"
    check "$flag is compiled" grep -q -- "compiled $flag -c b.cpp" "$scratch/compiled"
done

# No slots (a build by hand): as it is, no cache.
: >"$scratch/cached"
run DISPMW_COMPILE_SLOTS=0 "$slot" "$scratch/cc" -c c.cpp
check "without slots nothing is cached" test ! -s "$scratch/cached"
check "without slots it is compiled" grep -q 'compiled -c c.cpp' "$scratch/compiled"

# The status passes through, in a slot and out of one.
for slots in 2 0; do
    run DISPMW_COMPILE_SLOTS=$slots STATUS=3 "$slot" "$scratch/cc" -c d.cpp
    status=$?
    check "a failing compile's status (slots=$slots)" test "$status" -eq 3
done

[ "$failures" -eq 0 ] && echo "compile_slot_test: ok" || echo "compile_slot_test: $failures FAILED"
[ "$failures" -eq 0 ]
