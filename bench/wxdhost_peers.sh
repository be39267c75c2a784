#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost beside its peers on one file, in one run: cat and cp + sync (the floor any tool pays for
# reading and writing), age (ChaCha20-Poly1305) and gpg's IDEA, and wxdhost on 1, 2, 4, 8 and
# every CPU. Prints one table of MB/s (10^6 bytes a second, the best of REPEAT runs), to
# /dev/null and to a file synced to disk, with the ratios the tool's goals are stated in, and
# the tool's peak memory.
#
#   bench/wxdhost_peers.sh [WXDHOST]      (default: build/native/wxdhost)
#   SIZE=1073741824 REPEAT=3 DIR=/var/tmp  the file's size, runs per cell, where the files go
#
# Installs age, gnupg and time from Debian's packages when they are missing (root, or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$(realpath "${1:-build/native/wxdhost}")
size=${SIZE:-1073741824}
repeat=${REPEAT:-3}
[ -x "$tool" ] || { echo "no wxdhost at $tool: build the native preset first" >&2; exit 1; }

missing=()
command -v age >/dev/null || missing+=(age)
command -v gpg >/dev/null || missing+=(gnupg)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

work=$(mktemp -d "${DIR:-/var/tmp}/wxdhost-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c "$size" /dev/urandom >plain
cat plain >/dev/null  # into the page cache, as every run after the first finds it
"$tool" keygen key >/dev/null
age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
printf 'a passphrase for the benchmark\n' >pass
gpg_args=(--batch --quiet --yes --pinentry-mode loopback --passphrase-file pass
  --compress-algo none)
cpus=$(nproc)

# best COMMAND...: the shortest wall time of REPEAT runs, in seconds.
best() {
  local min="" start end t
  for _ in $(seq "$repeat"); do
    rm -f out
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$min" ] || [ "$(echo "$t < $min" | bc -l)" -eq 1 ]; then min=$t; fi
  done
  echo "$min"
}
rate() { echo "scale=0; $size / $1 / 1000000" | bc -l; }

# Every command writes to OUT given as "out" (synced to disk before the clock stops) or to
# standard output, here /dev/null.
synced() { "$@" && sync out; }
wx_enc() { "$tool" encrypt --key-file key --threads "$1" plain "$2"; }
wx_dec() { "$tool" decrypt --key-file key --threads "$1" cipher.wxdh "$2"; }

"$tool" encrypt --key-file key plain cipher.wxdh
age -r "$recipient" -o cipher.age plain
gpg "${gpg_args[@]}" --symmetric --cipher-algo IDEA -o cipher.gpg plain

rows=()
row() {  # NAME NULL_SECONDS FILE_SECONDS
  rows+=("$(printf '%-28s %10s %10s' "$1" "$(rate "$2")" "$(rate "$3")")")
}
declare -A null file
measure() {  # KEY COMMAND-FOR-STDOUT... -- COMMAND-FOR-FILE...
  local key=$1
  shift
  local a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  null[$key]=$(best "${a[@]}")
  file[$key]=$(best synced "${b[@]}")
}

measure cat cat plain -- cp plain out
measure age-enc age -r "$recipient" plain -- age -r "$recipient" -o out plain
measure age-dec age -d -i age.key cipher.age -- age -d -i age.key -o out cipher.age
measure gpg-enc gpg "${gpg_args[@]}" --symmetric --cipher-algo IDEA -o - plain -- \
  gpg "${gpg_args[@]}" --symmetric --cipher-algo IDEA -o out plain
measure gpg-dec gpg "${gpg_args[@]}" -d -o - cipher.gpg -- gpg "${gpg_args[@]}" -d -o out cipher.gpg
threads=(1 2 4 8)
[ "$cpus" -gt 8 ] && threads+=("$cpus")
for t in "${threads[@]}"; do
  measure "enc-$t" wx_enc "$t" - -- wx_enc "$t" out
  measure "dec-$t" wx_dec "$t" - -- wx_dec "$t" out
done

echo "wxdhost beside its peers: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $cpus CPUs;"
echo "a $size-byte file in the page cache, best of $repeat; MB/s to /dev/null and to a synced file"
printf '%-28s %10s %10s\n' "" "/dev/null" "file"
row "cat / cp + sync" "${null[cat]}" "${file[cat]}"
row "age encrypt" "${null[age-enc]}" "${file[age-enc]}"
row "age decrypt" "${null[age-dec]}" "${file[age-dec]}"
row "gpg IDEA encrypt" "${null[gpg-enc]}" "${file[gpg-enc]}"
row "gpg IDEA decrypt" "${null[gpg-dec]}" "${file[gpg-dec]}"
for t in "${threads[@]}"; do
  row "wxdhost encrypt, $t threads" "${null[enc-$t]}" "${file[enc-$t]}"
done
for t in "${threads[@]}"; do
  row "wxdhost decrypt, $t threads" "${null[dec-$t]}" "${file[dec-$t]}"
done
printf '%s\n' "${rows[@]}"

# ratio A B: how many times faster A's time is than B's.
ratio() { echo "scale=2; $2 / $1" | bc -l; }
echo
echo "ratios (times faster; from the /dev/null column unless said otherwise)"
for t in "${threads[@]}"; do
  [ "$t" -eq 1 ] && continue
  echo "  encrypt on $t threads / on 1:   $(ratio "${null[enc-$t]}" "${null[enc-1]}")  (goal: 0.7 x $t)"
  echo "  decrypt on $t threads / on 1:   $(ratio "${null[dec-$t]}" "${null[dec-1]}")"
done
echo "  decrypt on 8 threads / cat:     $(ratio "${null[dec-8]}" "${null[cat]}")  (goal: 0.5 or more, or the line above)"
echo "  cp + sync / encrypt to a synced file on 8: $(ratio "${file[cat]}" "${file[enc-8]}")  (goal: 1.5 or less)"
echo "  cp + sync / decrypt to a synced file on 8: $(ratio "${file[cat]}" "${file[dec-8]}")  (goal: 1.5 or less)"
echo "  encrypt on 8 / age:             $(ratio "${null[enc-8]}" "${null[age-enc]}")  (goal: above 1)"
echo "  decrypt on 2 / age:             $(ratio "${null[dec-2]}" "${null[age-dec]}")  (goal: above 1)"
echo "  encrypt on 1 / gpg IDEA:        $(ratio "${null[enc-1]}" "${null[gpg-enc]}")  (goal: above 1)"
echo "  decrypt on 1 / gpg IDEA:        $(ratio "${null[dec-1]}" "${null[gpg-dec]}")  (goal: above 1)"

# Peak memory (maximum resident set) on 16 threads, with a key file.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
echo
echo "peak memory, 16 threads, key file: encrypt $(peak "$tool" encrypt --key-file key --threads 16 plain -) KiB," \
  "decrypt $(peak "$tool" decrypt --key-file key --threads 16 cipher.wxdh -) KiB (goal: under 64 MB)"
