#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.outputs: what OUT may be and how it is written: refused, replaced, written in place, synced.
source "$(dirname "$0")/lib.sh"

refused "existing OUT" 1 "fixture.txt exists; give --force to replace it" fixture.txt \
  decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh fixture.txt
echo "old contents" >existing
$windows || chmod 640 existing
wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh existing || fail "--force"
cmp -s existing fixture.txt || fail "--force: OUT not replaced"
$windows || [ "$(stat -c %a existing)" = 640 ] || fail "--force: mode $(stat -c %a existing)"
refused "IN as OUT" 1 "cannot write fixture-v2.wxdh: it is the input file" fixture-v2.wxdh \
  decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh fixture-v2.wxdh
refused "IN as OUT by another path" 1 "it is the input file" fixture.txt \
  encrypt "${M[@]}" "${K[@]}" --force fixture.txt ../outputs/./fixture.txt
mkdir dir
refused "a directory" 1 "cannot write dir: it is a directory" dir \
  encrypt "${M[@]}" "${K[@]}" --force fixture.txt dir
refused "missing directory" 1 "cannot create nodir/out: " nodir/out \
  encrypt "${M[@]}" "${K[@]}" fixture.txt nodir/out
if ! $windows; then
  ln fixture.txt hardlink
  ln -s fixture.txt symlink
  refused "IN as OUT through a hard link" 1 "it is the input file" hardlink \
    encrypt "${M[@]}" "${K[@]}" --force fixture.txt hardlink
  refused "IN as OUT through a symbolic link" 1 "it is the input file" symlink \
    encrypt "${M[@]}" "${K[@]}" --force fixture.txt symlink
  # A new file gets the mode the umask gives; a symbolic link stays one, its target replaced.
  for mask in 022 077; do
    rm -f new
    (umask $mask && wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh new) || fail "umask $mask"
    expected=$(printf '%o' $((0666 & ~8#$mask)))
    [ "$(stat -c %a new)" = "$expected" ] || fail "umask $mask: mode $(stat -c %a new)"
  done
  echo "old" >target
  ln -s target link
  wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh link || fail "symbolic link OUT"
  [ -L link ] && cmp -s target fixture.txt || fail "symbolic link OUT: link or target wrong"
  ln -s missing dangling
  refused "dangling symbolic link" 1 "cannot write dangling: it is a symbolic link to nothing" \
    dangling decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh dangling
  # Not regular files: written in place, never replaced.
  mkfifo fifo
  drain fifo from-fifo
  wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh fifo || fail "FIFO OUT"
  drained "FIFO OUT"
  [ -p fifo ] && cmp -s from-fifo fixture.txt || fail "FIFO OUT: the reader got $(wc -c <from-fifo) bytes"
  wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh /dev/stdout >from-stdout || fail "/dev/stdout"
  cmp -s from-stdout fixture.txt || fail "/dev/stdout: wrong bytes"
  if command -v script >/dev/null; then
    script -qec "$(printf '%q ' "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" fixture.txt -)" \
      /dev/null >term.txt 2>&1
    grep -q "will not write ciphertext to a terminal (standard output)" term.txt ||
      fail "terminal OUT: $(cat term.txt)"
  fi
  # Durable at exit 0: the data is synced before its name appears, and the directory after.
  if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    for force in "" --force; do
      rm -f trace.txt
      [ -z "$force" ] && rm -f synced
      # LeakSanitizer cannot run under ptrace: off for this run alone (the sanitizer builds).
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -f -e trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat -o trace.txt \
        "$WXDHOST_TOOL" decrypt "${M[@]}" "${K[@]}" $force fixture-v2.wxdh synced || fail "strace run"
      order=$(grep -oE '(fsync|fdatasync)\(|(rename|renameat2?|link|linkat)\(.*"synced"' trace.txt |
        sed -E 's/^(fsync|fdatasync)\(/sync/; s/^(rename|link).*/name/' | tr '\n' ' ')
      [[ "$order" == *"sync name sync "* ]] || fail "durability ${force:-new file}: $order"
    done
  fi
  # While a run goes on, nothing with a name stands beside OUT: the file is unnamed until done.
  mkfifo slow
  wx encrypt "${M[@]}" "${K[@]}" slow slow.wxdh &
  pid=$!
  feed slow 3 $pid 100000
  sleep 0.3
  if [ -e slow.wxdh ] || compgen -G "slow.wxdh.tmp-*" >/dev/null; then fail "a name appeared before the end"; fi
  exec 3>&-
  wait $pid || fail "slow encrypt"
  [ -e slow.wxdh ] || fail "slow encrypt: no OUT"
fi

finish
