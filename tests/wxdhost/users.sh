#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.users: what a user other than root meets and root never does: a read-only OUT, which
# root may write anyway, and a process limit that lets no thread start, which root is exempt
# from.
source "$(dirname "$0")/lib.sh"
if ! other_user; then
  echo "$group: skipped, needs root to act as another user"
  exit 0
fi
cd "$other" || exit 1
M=(--module "$other_module")

run() { "${as_other[@]}" env "${run_env[@]}" "$other_tool" "$@"; }

# A read-only file of one's own is replaced with --force (in a folder one may write), and keeps
# its mode; without --force it is refused as any existing OUT is.
echo "old" >readonly
chown 65534:65534 readonly
chmod 444 readonly
run decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh readonly 2>stderr.txt &&
  fail "read-only OUT without --force: written"
grep -q "'readonly' exists; give --force to replace it" stderr.txt ||
  fail "read-only OUT without --force: $(cat stderr.txt)"
run decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh readonly 2>stderr.txt ||
  fail "read-only OUT with --force: $(cat stderr.txt)"
cmp -s readonly fixture.txt || fail "read-only OUT with --force: not replaced"
[ "$(stat -c %a readonly)" = 444 ] || fail "read-only OUT with --force: mode $(stat -c %a readonly)"

# No thread can start under a limit of one process: the calling thread does the work alone,
# on every path that would have started workers. LeakSanitizer's own thread cannot start either.
head -c 1000000 /dev/urandom >plain
chown 65534:65534 plain
run_env=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
for threads in 4 ""; do
  rm -f sealed opened
  limited=(prlimit --nproc=1 -- "$other_tool")
  "${as_other[@]}" env "${run_env[@]}" "${limited[@]}" encrypt "${M[@]}" "${K[@]}" \
    ${threads:+--threads $threads} plain sealed 2>stderr.txt ||
    fail "encrypt with no thread to start (--threads ${threads:-default}): $(cat stderr.txt)"
  "${as_other[@]}" env "${run_env[@]}" "${limited[@]}" decrypt "${M[@]}" "${K[@]}" \
    ${threads:+--threads $threads} sealed opened 2>stderr.txt ||
    fail "decrypt with no thread to start (--threads ${threads:-default}): $(cat stderr.txt)"
  cmp -s plain opened || fail "no thread to start (--threads ${threads:-default}): wrong bytes"
done

finish
