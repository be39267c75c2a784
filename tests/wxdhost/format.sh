#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.format: what an encryption writes: header fields, a fresh salt, Argon2id parameters.
source "$(dirname "$0")/lib.sh"

# Version 3. Every encryption has its own salt, so no two files share keys or ciphertext; no IV
# is stored, as every chunk's is derived.
wx encrypt "${M[@]}" "${K[@]}" fixture.txt a || fail "encrypt a"
wx encrypt "${M[@]}" "${K[@]}" fixture.txt b || fail "encrypt b"
[ "$(head -c 8 a | od -An -tx1 | tr -d ' \n')" = "5758444803010000" ] || fail "header of a"
[ "$(part a 40 12 | od -An -tx1 | tr -d ' \n')" = "000000000000000000000000" ] ||
  fail "a key file's header holds Argon2id parameters"
[ "$(part a 8 32 | od -An -tx1)" != "$(part b 8 32 | od -An -tx1)" ] || fail "same salt twice"
[ "$(part a 52 8 | od -An -tx1 | tr -d ' \n')" = "0000000000000000" ] || fail "an IV in the header"
cmp -s <(tail -c +93 a) <(tail -c +93 b) && fail "same ciphertext twice"
# A passphrase file records its Argon2id parameters: 3 passes, 64 MiB, one lane.
wx encrypt "${M[@]}" --passphrase-file fixture.pass fixture.txt p || fail "encrypt p"
[ "$(part p 4 2 | od -An -tx1 | tr -d ' \n')" = "0302" ] || fail "passphrase kind"
[ "$(part p 40 12 | od -An -tx1 | tr -d ' \n')" = "030000000000010001000000" ] ||
  fail "Argon2id parameters: $(part p 40 12 | od -An -tx1)"

finish
