#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.fixture: the committed files of every format version decrypt the same on every target.
source "$(dirname "$0")/lib.sh"

# Committed files of every version: version 1 made by the first tool, versions 2 and 3 under a
# key file and under a passphrase, and files of two chunks of each. They decrypt the same on every
# target and every number of threads.
for f in fixture-v2.wxdh fixture-v2-pass.wxdh fixture-v3.wxdh fixture-v3-pass.wxdh \
  fixture-long-v2.wxdh fixture-long-v3.wxdh; do
  key=("${K[@]}")
  [[ "$f" == *-pass.wxdh ]] && key=(--passphrase-file fixture.pass)
  plain=fixture.txt
  [[ "$f" == fixture-long-* ]] && plain=fixture-long.txt
  rm -f out
  wx decrypt "${M[@]}" "${key[@]}" "$f" out 2>stderr.txt || fail "$f: decrypt: $(cat stderr.txt)"
  cmp -s out "$plain" || fail "$f: plaintext differs"
  wx decrypt "${M[@]}" "${key[@]}" --threads 3 - - <"$f" >piped 2>/dev/null || fail "$f: pipe"
  cmp -s piped "$plain" || fail "$f: plaintext through a pipe differs"
done
# Version 1 carries no authentication: refused unless asked for, and then only into a regular
# file, with a warning.
for f in fixture.wxdh fixture-long-v1.wxdh; do
  plain=fixture.txt
  [ "$f" = fixture-long-v1.wxdh ] && plain=fixture-long.txt
  rm -f v1out
  refused "$f without --allow-unauthenticated" 1 \
    "'$f' is in format version 1, which carries no authentication; give --allow-unauthenticated" \
    v1out decrypt "${M[@]}" "${K[@]}" "$f" v1out
  wx decrypt "${M[@]}" "${K[@]}" --allow-unauthenticated "$f" v1out 2>stderr.txt ||
    fail "$f: decrypt: $(cat stderr.txt)"
  cmp -s v1out "$plain" || fail "$f: plaintext differs"
  grep -q "'$f' is in format version 1, which carries no authentication" stderr.txt ||
    fail "$f: no warning: $(cat stderr.txt)"
done
refused "version 1 to standard output" 1 "read only into a regular file OUT, not to standard output" - \
  decrypt "${M[@]}" "${K[@]}" --allow-unauthenticated fixture.wxdh -
[ -s stdout.txt ] && fail "version 1 to standard output: $(wc -c <stdout.txt) bytes written"
# A bad padding at the end leaves nothing behind: the warning, then the refusal.
{ head -c -9 fixture-long-v1.wxdh; printf 'x'; tail -c 8 fixture-long-v1.wxdh; } >badpad.wxdh
wx decrypt "${M[@]}" "${K[@]}" --allow-unauthenticated badpad.wxdh v1bad 2>stderr.txt
status=$?
[ "$status" -eq 1 ] && grep -q "bad padding after decryption" stderr.txt ||
  fail "version 1 with a bad padding: status $status: $(cat stderr.txt)"
if [ -e v1bad ] || compgen -G "v1bad.tmp-*" >/dev/null; then fail "version 1 with a bad padding: output left"; fi
refused "version 1 under a passphrase" 1 "version 1, which takes a key file" v1pass \
  decrypt "${M[@]}" --passphrase-file fixture.pass --allow-unauthenticated fixture.wxdh v1pass

finish
