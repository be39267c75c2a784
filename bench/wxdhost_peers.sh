#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost beside its peers on one file, in one run: cat and cp + sync (the floor any tool pays for
# reading and writing), age (ChaCha20-Poly1305) and gpg's IDEA where they are installed, and
# wxdhost on 1, 2, 4, 8, ... threads and on every CPU. Prints MB/s (10^6 bytes a second, the
# best of REPEAT rounds, each round timing every cell once in turn so that a slow moment of the
# machine is not all one cell's), to /dev/null and to a file synced to disk, the scaling and the
# ratios the tool's goals are stated in, and the tool's peak memory.
#
#   bench/wxdhost_peers.sh [WXDHOST]      (default: build/native/wxdhost)
#   SIZE=536870912 REPEAT=3 DIR=/var/tmp  the file's size, rounds, where the files go
#
# age and gpg are Debian's packages age and gnupg (.ci/install installs them); a peer that is
# missing gets no row.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$(realpath "${1:-build/native/wxdhost}")
size=${SIZE:-536870912}
repeat=${REPEAT:-3}
[ -x "$tool" ] || { echo "no wxdhost at $tool: build the native preset first" >&2; exit 1; }
have_age=false have_gpg=false have_time=false
command -v age >/dev/null && command -v age-keygen >/dev/null && have_age=true
command -v gpg >/dev/null && have_gpg=true
[ -x /usr/bin/time ] && have_time=true

work=$(mktemp -d "${DIR:-/var/tmp}/wxdhost-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c "$size" /dev/urandom >plain
cat plain >/dev/null  # into the page cache, as every run after the first finds it
"$tool" keygen key >/dev/null
"$tool" encrypt --key-file key plain cipher.wxdh
if $have_age; then
  age-keygen -o age.key 2>/dev/null
  recipient=$(age-keygen -y age.key)
  age -r "$recipient" -o cipher.age plain
fi
if $have_gpg; then
  export GNUPGHOME=$work/gnupg
  mkdir -m 700 "$GNUPGHOME"
  printf 'a passphrase for the benchmark\n' >pass
  gpg_args=(--batch --quiet --yes --pinentry-mode loopback --passphrase-file pass
    --compress-algo none)
  gpg "${gpg_args[@]}" --symmetric --cipher-algo IDEA -o cipher.gpg plain
fi
cpus=$(nproc)
threads=()
for ((t = 1; t < cpus; t *= 2)); do threads+=("$t"); done
threads+=("$cpus")

# The commands of the cells. Each writes to OUT given as "out" (then synced to disk before the
# clock stops) or to standard output, here /dev/null.
synced() { "$@" && sync out; }
wx_enc() { "$tool" encrypt --key-file key --threads "$1" plain "$2"; }
wx_dec() { "$tool" decrypt --key-file key --threads "$1" cipher.wxdh "$2"; }
age_enc() { age -r "$recipient" ${1:+-o "$1"} plain; }
age_dec() { age -d -i age.key ${1:+-o "$1"} cipher.age; }
gpg_enc() { gpg "${gpg_args[@]}" --symmetric --cipher-algo IDEA -o "${1:--}" plain; }
gpg_dec() { gpg "${gpg_args[@]}" -d -o "${1:--}" cipher.gpg; }

# A cell is a name, a command to /dev/null and the same command to the synced file.
cells=()
declare -A to_null to_file
cell() {  # NAME NULL-COMMAND FILE-COMMAND (each one word list, split on spaces)
  cells+=("$1")
  to_null[$1]=$2
  to_file[$1]=$3
}
cell cat "cat plain" "synced cp plain out"
if $have_age; then
  cell age-enc "age_enc" "synced age_enc out"
  cell age-dec "age_dec" "synced age_dec out"
fi
if $have_gpg; then
  cell gpg-enc "gpg_enc" "synced gpg_enc out"
  cell gpg-dec "gpg_dec" "synced gpg_dec out"
fi
for t in "${threads[@]}"; do
  cell "enc-$t" "wx_enc $t -" "synced wx_enc $t out"
  cell "dec-$t" "wx_dec $t -" "synced wx_dec $t out"
done

# seconds COMMAND...: its wall time.
seconds() {
  local start end
  rm -f out
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(((end - start) / 1000))"  # microseconds
}
declare -A null file
keep_best() {  # ARRAY KEY MICROSECONDS
  local -n best=$1
  if [ -z "${best[$2]:-}" ] || [ "$3" -lt "${best[$2]}" ]; then best[$2]=$3; fi
}
for _ in $(seq "$repeat"); do
  for c in "${cells[@]}"; do
    read -r -a command <<<"${to_null[$c]}"
    keep_best null "$c" "$(seconds "${command[@]}")"
    read -r -a command <<<"${to_file[$c]}"
    keep_best file "$c" "$(seconds "${command[@]}")"
  done
done

rate() { echo "$((size / $1))"; }                   # MB/s from microseconds
times() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }  # how many times A's time B takes

echo "wxdhost beside its peers: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $cpus CPUs;"
echo "a $size-byte file in the page cache, best of $repeat rounds; MB/s to /dev/null and to a"
echo "file synced to disk"
echo
printf '%-22s %10s %12s\n' "" "/dev/null" "synced file"
peer() {
  if [ -n "${null[$2]:-}" ]; then
    printf '%-22s %10s %12s\n' "$1" "$(rate "${null[$2]}")" "$(rate "${file[$2]}")"
  fi
}
peer "cat / cp + sync" cat
peer "age encrypt" age-enc
peer "age decrypt" age-dec
peer "gpg IDEA encrypt" gpg-enc
peer "gpg IDEA decrypt" gpg-dec

# Each direction's scaling: MB/s, the speed-up over one thread, and the floor's time over the
# tool's (1 is as fast as cat, or as cp + sync).
scaling() {  # enc|dec TITLE
  echo
  echo "wxdhost $2"
  printf '%-8s %10s %10s %8s %12s %10s\n' threads /dev/null "x 1 thread" "x cat" "synced file" \
    "x cp+sync"
  for t in "${threads[@]}"; do
    printf '%-8s %10s %10s %8s %12s %10s\n' "$t" "$(rate "${null[$1-$t]}")" \
      "$(times "${null[$1-1]}" "${null[$1-$t]}")" "$(times "${null[cat]}" "${null[$1-$t]}")" \
      "$(rate "${file[$1-$t]}")" "$(times "${file[cat]}" "${file[$1-$t]}")"
  done
}
scaling enc encrypt
scaling dec decrypt

all=$cpus
echo
echo "goals (from the /dev/null column unless said otherwise)"
goal() { printf '  %-58s %6s  (goal: %s)\n' "$1" "$2" "$3"; }
for t in "${threads[@]}"; do
  [ "$t" -eq 1 ] && continue
  goal "encrypt on $t threads / on 1" "$(times "${null[enc-1]}" "${null[enc-$t]}")" \
    "$(echo "0.8 * $t" | bc) or more"
done
goal "decrypt on $all threads / cat" "$(times "${null[cat]}" "${null[dec-$all]}")" "0.85 or more"
if [ "$all" -gt 8 ]; then
  goal "decrypt on $all threads / on 8" "$(times "${null[dec-8]}" "${null[dec-$all]}")" "1 or more"
fi
goal "encrypt into a synced file on $all, its time / cp + sync's" \
  "$(times "${file[enc-$all]}" "${file[cat]}")" "1.25 or less"
goal "decrypt into a synced file on $all, its time / cp + sync's" \
  "$(times "${file[dec-$all]}" "${file[cat]}")" "1.25 or less"
echo "peers (times as fast)"
peer_ratio() { printf '  %-58s %6s\n' "$1" "$2"; }
if $have_age; then
  peer_ratio "encrypt on $all / age" "$(times "${null[age-enc]}" "${null[enc-$all]}")"
  peer_ratio "decrypt on $all / age" "$(times "${null[age-dec]}" "${null[dec-$all]}")"
fi
if $have_gpg; then
  peer_ratio "encrypt on 1 / gpg IDEA" "$(times "${null[gpg-enc]}" "${null[enc-1]}")"
  peer_ratio "decrypt on 1 / gpg IDEA" "$(times "${null[gpg-dec]}" "${null[dec-1]}")"
fi

# Peak memory (maximum resident set) on 16 threads, with a key file.
if $have_time; then
  peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
  rm -f out
  enc=$(peak "$tool" encrypt --key-file key --threads 16 plain out)
  rm -f out
  dec=$(peak "$tool" decrypt --key-file key --threads 16 cipher.wxdh out)
  echo
  echo "peak memory, 16 threads, key file, into a file: encrypt $((enc / 1024)) MiB," \
    "decrypt $((dec / 1024)) MiB (goal: 64 MB or less)"
fi
