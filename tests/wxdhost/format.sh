#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.format: what an encryption writes: header fields, fresh salt and IV, Argon2id parameters.
source "$(dirname "$0")/lib.sh"

# Every encryption has its own salt and IV, so no two files share keys or ciphertext.
wx encrypt "${M[@]}" "${K[@]}" fixture.txt a || fail "encrypt a"
wx encrypt "${M[@]}" "${K[@]}" fixture.txt b || fail "encrypt b"
[ "$(head -c 8 a | od -An -tx1 | tr -d ' \n')" = "5758444802010000" ] || fail "header of a"
[ "$(part a 40 12 | od -An -tx1 | tr -d ' \n')" = "000000000000000000000000" ] ||
  fail "a key file's header holds Argon2id parameters"
[ "$(part a 8 32 | od -An -tx1)" != "$(part b 8 32 | od -An -tx1)" ] || fail "same salt twice"
[ "$(part a 52 8 | od -An -tx1)" != "$(part b 52 8 | od -An -tx1)" ] || fail "same IV twice"
cmp -s <(tail -c +93 a) <(tail -c +93 b) && fail "same ciphertext twice"
# A passphrase file records its Argon2id parameters: 3 passes, 64 MiB, one lane.
wx encrypt "${M[@]}" --passphrase-file fixture.pass fixture.txt p || fail "encrypt p"
[ "$(part p 4 2 | od -An -tx1 | tr -d ' \n')" = "0202" ] || fail "passphrase kind"
[ "$(part p 40 12 | od -An -tx1 | tr -d ' \n')" = "030000000000010001000000" ] ||
  fail "Argon2id parameters: $(part p 40 12 | od -An -tx1)"

finish
