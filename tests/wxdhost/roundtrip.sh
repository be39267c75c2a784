#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.roundtrip: encryption and decryption round trips over sizes, key forms, files and pipes.
source "$(dirname "$0")/lib.sh"

head -c 16 /dev/urandom >raw.key
chmod 600 raw.key
# Sizes around the block and the 64 KiB chunk, and a large one: tens of MiB, fewer under an
# emulator, where every start of the tool is slow. The two key file forms take turns, and so do
# the default number of threads, one thread (all on the calling thread) and five.
large=${WXDHOST_LARGE_SIZE:-25165829}
sizes=(0 1 7 8 9 65527 65528 65535 65536 65537 131072 200003 "$large")
$windows && sizes=(0 7 8 65535 65536 65537 "$large")
turn=0
for n in "${sizes[@]}"; do
  head -c "$n" /dev/urandom >plain
  key=raw.key
  [ $((turn % 2)) -eq 1 ] && key=fixture.key
  threads=()
  [ $((turn % 3)) -eq 1 ] && threads=(--threads 1)
  [ $((turn % 3)) -eq 2 ] && threads=(--threads 5)
  turn=$((turn + 1))
  rm -f cipher back
  wx encrypt "${M[@]}" "${threads[@]}" --key-file "$key" plain cipher || fail "$n/$key: encrypt"
  [ "$(wc -c <cipher)" -eq "$(wxdhsize "$n")" ] || fail "$n/$key: ciphertext size $(wc -c <cipher)"
  wx decrypt "${M[@]}" "${threads[@]}" --key-file "$key" cipher back || fail "$n/$key: decrypt"
  cmp -s plain back || fail "$n/$key: round trip through files differs"
  if [ "$n" -eq 0 ] || [ "$n" -eq 65536 ] || [ "$n" -eq "$large" ]; then
    cat plain | wx encrypt "${M[@]}" --key-file raw.key - - |
      wx decrypt "${M[@]}" --key-file raw.key - - >back ||
      fail "$n: pipe round trip failed"
    cmp -s plain back || fail "$n: round trip through pipes differs"
    # A regular file read in order and written at offsets, then the other way round; standard
    # input that is a regular file is read at offsets too.
    rm -f cipher back
    cat plain | wx encrypt "${M[@]}" --key-file raw.key - cipher || fail "$n: pipe to file"
    wx decrypt "${M[@]}" --key-file raw.key - - <cipher >back || fail "$n: file to stdout"
    cmp -s plain back || fail "$n: round trip from a pipe and to stdout differs"
  fi
done
# Standard input that is a regular file is read from where its offset stands, as a read would,
# and left at its end for whatever reads it next.
head -c 200003 /dev/urandom >plain
rm -f cipher back
{
  dd bs=5 count=1 status=none >/dev/null
  wx encrypt "${M[@]}" --key-file raw.key - cipher
  cat >rest
} <plain || fail "stdin at an offset: encrypt"
wx decrypt "${M[@]}" --key-file raw.key cipher back || fail "stdin at an offset: decrypt"
cmp -s back <(tail -c +6 plain) || fail "stdin at an offset: not the bytes after the offset"
[ ! -s rest ] || fail "stdin at an offset: $(wc -c <rest) bytes left after it"
# A passphrase from a file: only its first line counts.
head -c 70000 /dev/urandom >plain
printf 'two words\nignored\n' >pass
printf 'two words\r\n' >pass.crlf
chmod 600 pass pass.crlf
rm -f cipher back
wx encrypt "${M[@]}" --passphrase-file pass plain cipher || fail "passphrase: encrypt"
wx decrypt "${M[@]}" --passphrase-file pass.crlf cipher back || fail "passphrase: decrypt"
cmp -s plain back || fail "passphrase: round trip differs"

# The default number of threads is the CPUs the process may run on (taskset narrows it), and
# --threads 1 starts none: counted while the tool waits for more input after 1 MiB. (A
# sanitizer's runtime has threads of its own.)
if ! $windows && [ -z "${WXDHOST_SANITIZED:-}" ] && command -v taskset >/dev/null && [ "$(nproc --all)" -ge 2 ] && [ -r /proc/self/status ]; then
  for case in "taskset:3" "one:1"; do
    expected=${case#*:}
    rm -f counted.wxdh slowin
    mkfifo slowin
    if [ "${case%%:*}" = taskset ]; then
      taskset -c 0,1 "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" slowin counted.wxdh &
    else
      "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" --threads 1 slowin counted.wxdh &
    fi
    pid=$!
    feed slowin 3 $pid 1048576
    sleep 0.3
    got=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    [ "$got" = "$expected" ] || fail "${case%%:*}: $got threads, expected $expected (the calling one and its workers)"
    exec 3>&-
    wait $pid || fail "${case%%:*}: encrypt"
  done
fi

finish
