#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.fixture: the committed files of every format version decrypt the same on every target.
source "$(dirname "$0")/lib.sh"

# Committed files: version 1 made by the first tool, version 2 under a key file and under a
# passphrase. They decrypt the same on every target; version 1 with a warning.
for f in fixture.wxdh fixture-v2.wxdh fixture-v2-pass.wxdh; do
  key=("${K[@]}")
  [ "$f" = fixture-v2-pass.wxdh ] && key=(--passphrase-file fixture.pass)
  rm -f out
  wx decrypt "${M[@]}" "${key[@]}" "$f" out 2>stderr.txt || fail "$f: decrypt: $(cat stderr.txt)"
  cmp -s out fixture.txt || fail "$f: plaintext differs"
  wx decrypt "${M[@]}" "${key[@]}" - - <"$f" >piped 2>/dev/null || fail "$f: pipe"
  cmp -s piped fixture.txt || fail "$f: plaintext through a pipe differs"
done
wx decrypt "${M[@]}" "${K[@]}" fixture.wxdh v1out 2>stderr.txt
grep -q "fixture.wxdh is in format version 1, which carries no authentication" stderr.txt ||
  fail "version 1: no warning: $(cat stderr.txt)"
refused "version 1 under a passphrase" 1 "version 1, which takes a key file" v1pass \
  decrypt "${M[@]}" --passphrase-file fixture.pass fixture.wxdh v1pass

finish
