#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.keys: key files, passphrase files, keygen and the terminal.
source "$(dirname "$0")/lib.sh"

# keygen: 32 hexadecimal digits and a line end, for the owner only, never over a file.
wx keygen new.key || fail "keygen"
grep -Eqx '[0-9a-f]{32}' new.key && [ "$(wc -c <new.key)" -eq 33 ] || fail "keygen: $(cat new.key)"
if ! $windows; then
  [ "$(stat -c %a new.key)" = 600 ] || fail "keygen: mode $(stat -c %a new.key)"
else
  # A DACL for the owner alone, which Wine keeps as the Unix mode: nothing for others.
  [[ $(stat -c %a new.key) == *0 ]] || fail "keygen: mode $(stat -c %a new.key)"
  owner_only new.key || fail "keygen: open to others: $(access new.key)"
fi
wx keygen second.key && ! cmp -s new.key second.key || fail "keygen twice: the same key"
refused "keygen over a file" 1 "'new.key' exists; keygen writes only a new file" new.key keygen new.key
# Windows finds its devices by name in every folder: keygen to one is keygen to standard output.
if $windows; then
  for device in CON nul.txt CONOUT\$ COM1; do
    refused "keygen $device" 2 "never to standard output or a device: give a file name" "$device" \
      keygen "$device"
  done
fi
wx encrypt "${M[@]}" --key-file new.key fixture.txt c && wx decrypt "${M[@]}" --key-file new.key c d &&
  cmp -s d fixture.txt || fail "a generated key does not round-trip"
# Key files: exactly 16 raw bytes or 32 hexadecimal digits with one optional line end.
printf '%s' "$(head -c 15 /dev/zero | tr '\0' 'k')" >short.key
printf 'password-123456\n' >text16.key
printf 'gggggggggggggggggggggggggggggggg\n' >nonhex.key
printf '000102030405060708090a0b0c0d0e0f00\n' >long.key
printf '000102030405060708090a0b0c0d0e0f\n\n' >twolines.key
: >empty.key
for k in short text16 nonhex long twolines empty; do
  chmod 600 $k.key
  refused "$k key file" 1 "key file '$k.key'.*a key file holds 16 raw bytes or 32 hexadecimal digits" out \
    encrypt "${M[@]}" --key-file $k.key fixture.txt out
done
refused "missing key file" 1 "key file 'nokey': " out decrypt "${M[@]}" --key-file nokey fixture-v2.wxdh out
printf '000102030405060708090A0B0C0D0E0F\r\n' >crlf.key
head -c 16 /dev/urandom >raw.key
chmod 600 crlf.key raw.key
for k in crlf raw; do
  rm -f c d
  wx encrypt "${M[@]}" --key-file $k.key fixture.txt c 2>stderr.txt &&
    wx decrypt "${M[@]}" --key-file $k.key c d && cmp -s d fixture.txt || fail "$k key file"
  [ -s stderr.txt ] && fail "$k key file: $(cat stderr.txt)"
done
cmp -s <(wx decrypt "${M[@]}" --key-file crlf.key fixture-v2.wxdh - 2>/dev/null) fixture.txt ||
  fail "upper-case digits with CRLF are not the fixture's key"
: >empty.pass
printf '\nsecond line\n' >firstempty.pass
chmod 600 empty.pass firstempty.pass
refused "empty passphrase file" 1 "passphrase file 'empty.pass': the first line is empty" out \
  encrypt "${M[@]}" --passphrase-file empty.pass fixture.txt out
refused "empty first line" 1 "the first line is empty" out \
  encrypt "${M[@]}" --passphrase-file firstempty.pass fixture.txt out
# Too little memory for Argon2id's 64 MiB (a limit of 40 MB on the address space, where the tool
# itself needs some 10): said in words. A sanitizer's runtime needs far more, and Wine its own.
if ! $windows && [ -z "${WXDHOST_SANITIZED:-}" ]; then
  (ulimit -v 40000 && wx encrypt "${M[@]}" --passphrase-file fixture.pass --threads 1 fixture.txt out) \
    2>stderr.txt
  status=$?
  [ "$status" -eq 1 ] && grep -q "^wxdhost: Argon2id: out of memory: wxdhost needs about 0.5 MiB a thread" stderr.txt ||
    fail "out of memory: status $status: $(cat stderr.txt)"
  [ -e out ] && fail "out of memory: OUT was made"
fi
# Readable or writable by others (a key they could have chosen): a warning, and the work is
# done. mode:file:what the warning says. Wine shows the mode's bits for others as a DACL entry for
# Everyone, and none for the group; the warning there names the fix in icacls's words.
warnings=("644:fixture.key:read" "620:fixture.key:written" "666:fixture.key:read and written"
  "602:fixture.pass:written")
$windows && warnings=("644:fixture.key:read" "666:fixture.key:read and written"
  "602:fixture.pass:written")
for entry in "${warnings[@]}"; do
  IFS=: read -r mode file how <<<"$entry"
  kind="key file"
  key=(--key-file "$file")
  if [ "$file" = fixture.pass ]; then
    kind="passphrase file"
    key=(--passphrase-file "$file")
  fi
  chmod "$mode" "$file"
  rm -f out
  in=fixture-v2.wxdh
  [ "$file" = fixture.pass ] && in=fixture-v2-pass.wxdh
  wx decrypt "${M[@]}" "${key[@]}" $in out 2>stderr.txt ||
    fail "$kind of mode $mode: $(cat stderr.txt)"
  if $windows; then
    fix="icacls \"$file\" /inheritance:r /grant:r \"[^\"]+:F\" /remove:g \*S-1-1-0$"
    tr -d '\r' <stderr.txt |
      grep -Eq "warning: $kind '$file' can be $how by others \(Everyone\); remove them with: $fix" ||
      fail "$kind of mode $mode: no warning: $(cat stderr.txt)"
  else
    grep -q "warning: $kind '$file' can be $how by others (mode 0$mode); chmod 600 it" stderr.txt ||
      fail "$kind of mode $mode: no warning: $(cat stderr.txt)"
  fi
  chmod 600 "$file"
done
if ! $windows; then
  # Not dumpable once secrets are near: another process of the same user can neither read the
  # tool's memory (/proc/PID/mem) nor attach to it, and the kernel gives the files of /proc/PID
  # to root. Seen while the tool, run as nobody, waits for its input.
  if other_user; then
    mkfifo -m 666 "$other/in"
    "${as_other[@]}" "$other_tool" encrypt --module "$other_module" --key-file "$other/fixture.key" \
      "$other/in" - >/dev/null 2>stderr.txt &
    pid=$!
    exec 3<>"$other/in"
    # Until setpriv has become the tool as nobody, /proc/PID is root's for another reason.
    owner=""
    for _ in $(seq 50); do
      if [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$other_tool")" ] &&
        grep -Eq '^Uid:[[:space:]]+65534' "/proc/$pid/status"; then
        owner=$(stat -c %u "/proc/$pid/status" 2>/dev/null)
        [ "$owner" = 0 ] && break
      fi
      sleep 0.1
    done
    kill -0 $pid 2>/dev/null || fail "not dumpable: the tool ended: $(cat stderr.txt)"
    [ "$owner" = 0 ] || fail "not dumpable: /proc/$pid/status belongs to uid ${owner:-?}"
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'exec 4<"$1"' sh "/proc/$pid/mem" 2>/dev/null &&
      fail "not dumpable: the same user opened /proc/$pid/mem"
    exec 3>&-
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -KILL $pid 2>/dev/null && fail "not dumpable: the tool did not end at the end of its input"
    wait $pid || fail "not dumpable: encryption failed: $(cat stderr.txt)"
  fi
  # The pages that hold keys are locked out of swap: the stack's, where the key file's bytes and
  # the file's keys are, while the tool waits for its input. Locking splits the stack's mapping
  # and the locked part loses the name [stack], so what counts is what is locked in the 8 MiB
  # below the stack's end (libgcrypt's own locked pool is elsewhere).
  stack_locked() {
    local end range kb lo hi total=0
    end=$(awk '$6 == "[stack]" {split($1, r, "-"); print r[2]}' "/proc/$1/maps" 2>/dev/null)
    [ -n "$end" ] || { echo 0; return; }
    end=$((16#$end))
    while read -r range kb; do
      lo=$((16#${range%-*}))
      hi=$((16#${range#*-}))
      [ $hi -le $end ] && [ $lo -ge $((end - 8388608)) ] && total=$((total + kb))
    done < <(awk '/^[0-9a-f]+-[0-9a-f]+ / {r = $1} /^Locked:/ {print r, $2}' "/proc/$1/smaps")
    echo $total
  }
  mkfifo locked-in
  "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" locked-in locked.wxdh 2>stderr.txt &
  pid=$!
  exec 3<>locked-in
  locked=0
  for _ in $(seq 20); do
    locked=$(stack_locked $pid)
    [ "$locked" -gt 0 ] && break
    sleep 0.1
  done
  # A sanitizer's runtime turns mlock into a call that does nothing.
  [ "$locked" -gt 0 ] || [ -n "${WXDHOST_SANITIZED:-}" ] ||
    fail "key pages not locked: nothing locked on the stack"
  exec 3>&-
  wait $pid || fail "key pages locked: encryption failed: $(cat stderr.txt)"
  # The terminal, through script(1): echo off, asked twice when encrypting, a mismatch refused.
  if command -v script >/dev/null; then
    term() {
      local input=$1
      shift
      { sleep 1; printf '%b' "$input"; sleep 3; } |
        script -qec "$(printf '%q ' "$WXDHOST_TOOL" "$@")" /dev/null >term.txt 2>&1
    }
    term 'tty words\ntty words\n' encrypt "${M[@]}" --passphrase fixture.txt tty.wxdh
    grep -q "Passphrase again:" term.txt || fail "terminal passphrase: no second prompt"
    grep -q "tty words" term.txt && fail "terminal passphrase: echoed"
    term 'tty words\n' decrypt "${M[@]}" --passphrase tty.wxdh back
    cmp -s back fixture.txt || fail "terminal passphrase: round trip: $(tr -d '\r' <term.txt)"
    # A mismatch asks again; the third one refuses, and nothing is written.
    term 'one\nother\ntty words\ntty words\n' encrypt "${M[@]}" --passphrase fixture.txt again.wxdh
    grep -q "differ; try again" term.txt || fail "terminal passphrase: no second try: $(cat term.txt)"
    term 'tty words\n' decrypt "${M[@]}" --passphrase again.wxdh again
    cmp -s again fixture.txt || fail "terminal passphrase: the second try's passphrase was not used"
    term 'one\nother\none\nother\none\nother\n' encrypt "${M[@]}" --passphrase fixture.txt mismatch.wxdh
    [ -e mismatch.wxdh ] && fail "terminal passphrase: a mismatch was accepted"
    grep -q "the two passphrases differ, three times" term.txt ||
      fail "terminal passphrase: $(cat term.txt)"
    # Stopped at the prompt by Ctrl+Z and continued by fg, in an interactive shell with job
    # control: the shell turns echo on at the stop, and the tool must turn it off again before
    # the passphrase is typed after the fg. ThreadSanitizer holds a signal's handler back until
    # the call it came in returns, here the read of the next key typed, so not there.
    if command -v bash >/dev/null && [[ "${WXDHOST_SANITIZED:-}" != *thread* ]]; then
      rm -f term.txt back
      {
        printf '%s\n' "$(printf '%q ' "$WXDHOST_TOOL" decrypt "${M[@]}" --passphrase tty.wxdh back)"
        for _ in $(seq 50); do grep -q "Passphrase:" term.txt 2>/dev/null && break; sleep 0.1; done
        printf '\032'
        for _ in $(seq 50); do grep -q "Stopped" term.txt && break; sleep 0.1; done
        printf 'fg\n'
        sleep 1
        printf 'tty words\n'
        for _ in $(seq 50); do [ -s back ] && break; sleep 0.1; done
        # A second exit ends a shell that still holds a stopped job; the timeout, one that
        # hangs, so that a fault here fails in seconds.
        printf 'exit\n'
        sleep 0.5
        printf 'exit\n'
        sleep 0.5
      } | timeout 30 script -qec "env PS1='$ ' bash --norc --noprofile -i" /dev/null >term.txt 2>&1
      grep -q "Stopped" term.txt || fail "stop at the prompt: not stopped: $(tr -d '\r' <term.txt)"
      grep -q "tty words" term.txt && fail "stop at the prompt: echoed after fg"
      cmp -s back fixture.txt || fail "stop at the prompt: round trip: $(tr -d '\r' <term.txt)"
    fi
    tool=(setsid "$WXDHOST_TOOL")
    refused "no terminal" 1 "--passphrase needs a terminal" notty \
      encrypt "${M[@]}" --passphrase fixture.txt notty
    tool=("$WXDHOST_TOOL")
  fi
fi

finish
