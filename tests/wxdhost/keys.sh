#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.keys: key files, passphrase files, keygen and the terminal.
source "$(dirname "$0")/lib.sh"

# keygen: 32 hexadecimal digits and a line end, for the owner only, never over a file.
wx keygen new.key || fail "keygen"
grep -Eqx '[0-9a-f]{32}' new.key && [ "$(wc -c <new.key)" -eq 33 ] || fail "keygen: $(cat new.key)"
if ! $windows; then
  [ "$(stat -c %a new.key)" = 600 ] || fail "keygen: mode $(stat -c %a new.key)"
fi
wx keygen second.key && ! cmp -s new.key second.key || fail "keygen twice: the same key"
refused "keygen over a file" 1 "new.key exists; keygen writes only a new file" new.key keygen new.key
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
  refused "$k key file" 1 "key file $k.key.*a key file holds 16 raw bytes or 32 hexadecimal digits" out \
    encrypt "${M[@]}" --key-file $k.key fixture.txt out
done
refused "missing key file" 1 "key file nokey: " out decrypt "${M[@]}" --key-file nokey fixture-v2.wxdh out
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
refused "empty passphrase file" 1 "passphrase file empty.pass: the first line is empty" out \
  encrypt "${M[@]}" --passphrase-file empty.pass fixture.txt out
refused "empty first line" 1 "the first line is empty" out \
  encrypt "${M[@]}" --passphrase-file firstempty.pass fixture.txt out
if ! $windows; then
  # Readable by others: a warning, and the work is done.
  chmod 644 fixture.key
  rm -f out
  wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh out 2>stderr.txt || fail "readable key file"
  grep -q "warning: key file fixture.key can be read by others (mode 0644)" stderr.txt ||
    fail "readable key file: no warning: $(cat stderr.txt)"
  chmod 600 fixture.key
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
    tool=(setsid "$WXDHOST_TOOL")
    refused "no terminal" 1 "--passphrase needs a terminal" notty \
      encrypt "${M[@]}" --passphrase fixture.txt notty
    tool=("$WXDHOST_TOOL")
  fi
fi

finish
