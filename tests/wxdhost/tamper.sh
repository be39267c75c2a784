#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.tamper: every change to a file is refused with one line and no OUT; wrong keys too.
source "$(dirname "$0")/lib.sh"

# A file of three chunks (two full, one of 18936 bytes), each record its ciphertext and tag.
head -c 150000 /dev/urandom >plain
wx encrypt "${M[@]}" "${K[@]}" plain f || fail "encrypt"
wx encrypt "${M[@]}" "${K[@]}" plain other || fail "encrypt other"
H=92 C=65568
size=$(wc -c <f)
[ "$size" -eq 150196 ] || fail "file size $size"
c0() { part f $H $C; }
c1() { part f $((H + C)) $C; }
c2() { part f $((H + 2 * C)) $((size - H - 2 * C)); }
# name:how. Every one is refused with one line and no OUT, however the change is made.
cases=(
  "magic:flip 0" "version:flip 4" "key kind:flip 5" "flags:flip 6" "salt:flip 20"
  "Argon2id field:flip 44" "IV:flip 55" "header tag:flip 70" "first ciphertext byte:flip 92"
  "last byte of chunk 0:flip $((H + 65535))" "tag of chunk 0:flip $((H + 65536))"
  "middle chunk:flip $((H + C + 1000))" "last chunk:flip $((H + 2 * C + 5))"
  "last byte:flip $((size - 1))"
  "empty:cut 0" "inside the header:cut 50" "header without its tag:cut 60" "header only:cut $H"
  "inside chunk 0:cut $((H + 1000))" "chunk 0 without its tag:cut $((H + 65536))"
  "at a chunk boundary:cut $((H + C))" "at the next boundary:cut $((H + 2 * C))"
  "inside the last tag:cut $((size - 1))" "last tag missing:cut $((size - 32))"
  "a byte appended:append" "a chunk dropped:drop" "a chunk repeated:repeat"
  "chunks swapped:swap" "another file's header:header"
)
for entry in "${cases[@]}"; do
  name=${entry%%:*}
  how=${entry#*:}
  case $how in
  flip*) flip f "${how#flip }" t ;;
  cut*) head -c "${how#cut }" f >t ;;
  append) { cat f; printf 'x'; } >t ;;
  drop) { head -c $H f; c0; c2; } >t ;;
  repeat) { head -c $H f; c0; c0; c1; c2; } >t ;;
  swap) { head -c $H f; c1; c0; c2; } >t ;;
  header) { head -c $H other; c0; c1; c2; } >t ;;
  esac
  refused "$name" 1 "" out decrypt "${M[@]}" "${K[@]}" t out
done
# Wrong keys are refused every time, by the header's tag, never decrypted to garbage.
for i in 1 2 3 4 5; do
  head -c 16 /dev/urandom >random.key
  chmod 600 random.key
  refused "random wrong key $i" 1 "'f': wrong key, or the file's header is damaged" out \
    decrypt "${M[@]}" --key-file random.key f out
done
refused "wrong key, existing OUT" 1 "wrong key" fixture.txt decrypt "${M[@]}" --key-file wrong.key \
  --force fixture-v2.wxdh fixture.txt
# Argon2id parameters that would take 32 GiB are refused before any memory is taken.
{ head -c 44 fixture-v2-pass.wxdh; printf '\000\000\000\002'; tail -c +49 fixture-v2-pass.wxdh; } >huge.wxdh
refused "Argon2id asking for 32 GiB" 1 "'huge.wxdh' asks for Argon2id with 3 passes, 33554432 KiB and 1 lanes; wxdhost allows 1 to 16 passes, 8 KiB a lane to 1048576 KiB \\(1 GiB\\) and 1 to 16 lanes" out \
  decrypt "${M[@]}" --passphrase-file fixture.pass huge.wxdh out
refused "wrong passphrase" 1 "wrong passphrase" out \
  decrypt "${M[@]}" --passphrase-file wrong.pass fixture-v2-pass.wxdh out
refused "passphrase for a key file" 1 "was encrypted under a key file" out \
  decrypt "${M[@]}" --passphrase-file fixture.pass fixture-v2.wxdh out
refused "key file for a passphrase" 1 "was encrypted under a passphrase" out \
  decrypt "${M[@]}" "${K[@]}" fixture-v2-pass.wxdh out
# Standard output gets verified chunks only: nothing of a damaged first chunk, and the two
# chunks before a damaged last one.
flip f $((H + 10)) t
refused "first chunk to stdout" 1 "chunk 0 fails authentication" - decrypt "${M[@]}" "${K[@]}" t -
[ "$(wc -c <stdout.txt)" -eq 0 ] || fail "first chunk to stdout: $(wc -c <stdout.txt) bytes"
head -c $((size - 1)) f >t
refused "cut last chunk to stdout" 1 "chunk 2" - decrypt "${M[@]}" "${K[@]}" t -
cmp -s stdout.txt <(head -c 131072 plain) || fail "cut last chunk to stdout: not the first two chunks"

# A chunk in the middle of a long file fails while the threads read and write the others at their
# own offsets, chunks after it too: the temporary file goes, OUT is not made (nor, given --force,
# changed), and standard output gets exactly the chunks before it.
head -c $((40 * 65536 + 100)) /dev/urandom >long
wx encrypt "${M[@]}" "${K[@]}" long long.wxdh || fail "encrypt long"
flip long.wxdh $((H + 20 * C + 7)) t
refused "chunk 20 of 41, 8 threads" 1 "chunk 20 fails authentication" out \
  decrypt "${M[@]}" "${K[@]}" --threads 8 t out
echo "old contents" >kept
refused "chunk 20 of 41 over an existing OUT" 1 "chunk 20 fails authentication" kept \
  decrypt "${M[@]}" "${K[@]}" --threads 8 --force t kept
refused "chunk 20 of 41 to stdout" 1 "chunk 20 fails authentication" - \
  decrypt "${M[@]}" "${K[@]}" --threads 8 t -
cmp -s stdout.txt <(head -c $((20 * 65536)) long) || fail "chunk 20 of 41 to stdout: not chunks 0 to 19"

# A regular IN that grows or shrinks while the tool reads it at its offsets (its first read held
# by the preloaded library until the change is made) is refused, with no OUT.
if [ -n "${WXDHOST_PAUSED_OPEN:-}" ]; then
  for direction in encrypt decrypt; do
    for change in grown shorter; do
      name="IN $change while it is read ($direction)"
      if [ $direction = encrypt ]; then cp long changing; else cp long.wxdh changing; fi
      rm -f paused out
      env LD_PRELOAD="$WXDHOST_PAUSED_OPEN" WXDHOST_PAUSE_READ=1 "WXDHOST_PAUSE_MARK=$PWD/paused" \
        "${tool[@]}" $direction "${M[@]}" "${K[@]}" --threads 1 changing out 2>stderr.txt &
      pid=$!
      for _ in $(seq 100); do [ -e paused ] && break; sleep 0.1; done
      [ -e paused ] || fail "$name: the tool never read IN at an offset"
      if [ $change = grown ]; then printf 'x' >>changing; else truncate -s -100 changing; fi
      rm -f paused
      wait $pid
      status=$?
      [ "$status" -eq 1 ] && grep -q "'changing' changed while wxdhost read it" stderr.txt ||
        fail "$name: status $status: $(cat stderr.txt)"
      [ ! -e out ] || fail "$name: OUT was made"
      if compgen -G "out.tmp-*" >/dev/null; then fail "$name: temporary file left"; fi
    done
  done
fi

finish
