#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.outputs: what OUT may be and how it is written: refused, replaced, written in place, synced.
source "$(dirname "$0")/lib.sh"

refused "existing OUT" 1 "'fixture.txt' exists; give --force to replace it" fixture.txt \
  decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh fixture.txt
echo "old contents" >existing
$windows || chmod 640 existing
wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh existing || fail "--force"
cmp -s existing fixture.txt || fail "--force: OUT not replaced"
$windows || [ "$(stat -c %a existing)" = 640 ] || fail "--force: mode $(stat -c %a existing)"
refused "IN as OUT" 1 "cannot write 'fixture-v2.wxdh': it is the input file" fixture-v2.wxdh \
  decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh fixture-v2.wxdh
refused "IN as OUT by another path" 1 "it is the input file" fixture.txt \
  encrypt "${M[@]}" "${K[@]}" --force fixture.txt ../outputs/./fixture.txt
# Standard output appended to the file that IN reads, named or as standard input: refused
# before a byte is written, or the tool would read its own output.
cp fixture.txt self.txt
for form in named piped; do
  if [ $form = named ]; then
    wx encrypt "${M[@]}" "${K[@]}" self.txt - >>self.txt 2>stderr.txt
  else
    wx encrypt "${M[@]}" "${K[@]}" - - <self.txt >>self.txt 2>stderr.txt
  fi
  status=$?
  [ $status -eq 1 ] && grep -q "cannot write standard output: it is the input file" stderr.txt ||
    fail "stdout onto IN ($form): status $status: $(cat stderr.txt)"
  cmp -s self.txt fixture.txt || fail "stdout onto IN ($form): the file was changed"
done
mkdir dir
refused "a directory" 2 "'dir' is a folder; give the name of the file to write in it, e.g. dir/fixture.txt.wxdh" dir \
  encrypt "${M[@]}" "${K[@]}" --force fixture.txt dir
# Names are quoted in every message, so that an empty one shows.
refused "empty IN" 1 "^wxdhost: cannot open '': " out encrypt "${M[@]}" "${K[@]}" "" out
refused "empty OUT" 1 "^wxdhost: cannot (create|write) '': " "" encrypt "${M[@]}" "${K[@]}" fixture.txt ""
refused "missing directory" 1 "cannot create 'nodir/out': " nodir/out \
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
  refused "dangling symbolic link" 1 "cannot write 'dangling': it is a symbolic link to nothing" \
    dangling decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh dangling
  echo "someone's file" >victim.txt
  ln -s victim.txt vlink
  refused "link to a file, without --force" 1 "'vlink' exists; give --force to replace it" \
    victim.txt decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh vlink
  # What OUT is, is told by what was opened: a FIFO swapped for a link to someone's file at the
  # moment of the open (held there by the preloaded library until the swap is done) is a link to
  # a file that exists, refused without --force, never written through.
  if [ -n "${WXDHOST_PAUSED_OPEN:-}" ]; then
    mkdir race
    mkfifo race/out
    rm -f paused
    run_env=("LD_PRELOAD=$WXDHOST_PAUSED_OPEN" WXDHOST_PAUSE_NAME=out "WXDHOST_PAUSE_MARK=$PWD/paused")
    wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh race/out >/dev/null 2>stderr.txt &
    pid=$!
    run_env=()
    for _ in $(seq 100); do [ -e paused ] && break; sleep 0.1; done
    [ -e paused ] || fail "FIFO swapped for a link: the tool never opened race/out"
    mv race/out race/old
    ln -s ../victim.txt race/out
    rm -f paused
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -KILL $pid 2>/dev/null && fail "FIFO swapped for a link: the tool went on"
    wait $pid
    status=$?
    [ "$status" -eq 1 ] && grep -q "'race/out' exists; give --force" stderr.txt ||
      fail "FIFO swapped for a link: status $status: $(cat stderr.txt)"
    [ "$(cat victim.txt)" = "someone's file" ] || fail "FIFO swapped for a link: the file behind it was written"
  fi
  # A replacement keeps the mode of the file it replaces, but never set-uid or set-gid.
  echo "old" >setid
  chmod 6755 setid
  wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh setid || fail "--force over set-uid"
  [ "$(stat -c %a setid)" = 755 ] || fail "--force over set-uid: mode $(stat -c %a setid)"
  # The longest names a folder takes are replaced too: the temporary name fits where OUT fits.
  for length in 239 255; do
    long=$(head -c $length /dev/zero | tr '\0' n)
    echo "old" >"$long"
    wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh "$long" 2>stderr.txt ||
      fail "--force over a $length-byte name: $(cat stderr.txt)"
    cmp -s "$long" fixture.txt || fail "--force over a $length-byte name: OUT not replaced"
    rm -f "$long"
  done
  # In a sticky folder that anyone may write, a FIFO or a link that another user placed is
  # refused, with a reader waiting at the FIFO; the caller's own FIFO there is written.
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -m 1777 shared
    mkfifo shared/planted shared/own
    chown nobody shared/planted
    echo "root's file" >rootfile
    ln -s ../rootfile shared/link
    chown -h nobody shared/link
    drain shared/planted from-planted
    refused "FIFO of another user in a sticky folder" 1 \
      "will not write 'shared/planted': it is a FIFO of another user in a folder that anyone may write to" \
      shared/none decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh shared/planted
    kill $drainer 2>/dev/null
    wait $drainer 2>/dev/null
    [ -s from-planted ] && fail "FIFO of another user in a sticky folder: the reader got $(wc -c <from-planted) bytes"
    refused "link of another user in a sticky folder" 1 \
      "will not write 'shared/link': it is a symbolic link of another user" \
      rootfile decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh shared/link
    drain shared/own from-own
    wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh shared/own || fail "own FIFO in a sticky folder"
    drained "own FIFO in a sticky folder"
    cmp -s from-own fixture.txt || fail "own FIFO in a sticky folder: the reader got $(wc -c <from-own) bytes"
  fi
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
    # The terminal named as OUT, too.
    script -qec "$(printf '%q ' "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" fixture.txt /dev/tty)" \
      /dev/null >term.txt 2>&1
    grep -q "will not write ciphertext to a terminal ('/dev/tty')" term.txt ||
      fail "terminal named as OUT: $(head -c 300 term.txt | tr -c '[:print:]\n' .)"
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
if $windows; then
  # A new OUT gets what an ordinary new file in its folder gets, not the temporary file's access;
  # one that replaces a file keeps that file's, for the owner alone or open to others.
  rm -f new
  wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh new || fail "new OUT"
  [ "$(access new)" = "$(access --new ordinary)" ] ||
    fail "new OUT: $(access new), where a new file gets $(access ordinary)"
  for mask in 600 640 604; do
    echo "old contents" >existing
    chmod $mask existing
    before=$(access existing)
    wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh existing || fail "--force over $mask"
    [ "$(access existing)" = "$before" ] ||
      fail "--force over $mask: $(access existing), where it was $before"
  done
  owner_only existing && fail "--force over 604: the file is no longer open to others"
  # Killed outright (SIGKILL to Wine's process, as TerminateProcess would), the tool leaves no
  # temporary file: it is marked delete-on-close until the commit, and goes with its last handle.
  mkfifo slow
  "${tool[@]}" encrypt "${M[@]}" "${K[@]}" slow killed.wxdh 2>/dev/null &
  pid=$!
  feed slow 3 $pid 3000000
  sleep 0.5
  compgen -G "killed.wxdh.tmp-*" >/dev/null || fail "killed: no temporary file while running"
  # Made with a DACL for its owner alone, which Wine keeps as the Unix mode.
  for temp in killed.wxdh.tmp-*; do
    [[ $(stat -c %a "$temp") == *0 ]] || fail "temporary file: mode $(stat -c %a "$temp")"
    owner_only "$temp" || fail "temporary file: open to others: $(access "$temp")"
  done
  kill -KILL $pid
  wait $pid
  exec 3>&-
  for _ in $(seq 50); do compgen -G "killed.wxdh.tmp-*" >/dev/null || break; sleep 0.1; done
  if [ -e killed.wxdh ] || compgen -G "killed.wxdh.tmp-*" >/dev/null; then
    fail "killed: left $(ls killed.wxdh*)"
  fi
fi

finish
