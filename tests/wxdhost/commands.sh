#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.commands: info, selftest, check, bench, and file names outside any code page.
source "$(dirname "$0")/lib.sh"

ran "info" "name +IDEA/CBC WEXA Driver 2.0" info "${M[@]}"
grep -Eq "block size +8 bytes" stdout.txt && grep -Eq "context size +112 bytes" stdout.txt &&
  grep -Eq "IV size +8 bytes" stdout.txt && grep -Eq "key size +16 bytes" stdout.txt ||
  fail "info: sizes: $(cat stdout.txt)"
ran "info, default module" "name +IDEA/CBC WEXA Driver 2.0" info
ran "selftest" "self-test passed" selftest "${M[@]}"
ran "check" "^[0-9]+ passed, 0 failed" check "${M[@]}"
ran "bench" "^ +1 MiB +[0-9.]+ +[0-9.]+$" bench "${M[@]}" --seconds 0.01
[ "$(grep -cE '^ +(64 B|1 KiB|64 KiB|1 MiB) +[0-9.]+ +[0-9.]+$' stdout.txt)" -eq 4 ] ||
  fail "bench: table: $(cat stdout.txt)"
if [ -n "$fakes" ]; then
  ran "info, fake" "context size +120 bytes" info --module "${fakes}/fake_context_size$suffix"
  wx selftest --module "${fakes}/fake_self_test$suffix" >stdout.txt 2>&1
  [ $? -eq 1 ] && grep -q "self-test failed" stdout.txt || fail "selftest of a failing module"
  wx check --module "${fakes}/fake_self_test$suffix" 2>&1 | tr -d '\r' >stdout.txt
  [ "${PIPESTATUS[0]}" -eq 1 ] && tail -n 1 stdout.txt | grep -Eq '^[0-9]+ passed, [1-9][0-9]* failed$' ||
    fail "check of a faulty module: $(tail -n 1 stdout.txt)"
fi
# File names outside any ANSI code page, on every system.
cp fixture.txt "päß€ 文.txt"
wx encrypt "${M[@]}" "${K[@]}" "päß€ 文.txt" "ñ€.wxdh" && wx decrypt "${M[@]}" "${K[@]}" "ñ€.wxdh" "back ✓" &&
  cmp -s "back ✓" fixture.txt || fail "Unicode file names"
# Linked with every symbol bound at load and its relocated data read-only after (-z now, -z
# relro): no lazy binding that runs the resolver on the stack where a key's bytes were.
if ! $windows && command -v readelf >/dev/null; then
  readelf -dW "$WXDHOST_TOOL" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' ||
    fail "the tool binds lazily: $(readelf -dW "$WXDHOST_TOOL" | grep FLAGS)"
  readelf -lW "$WXDHOST_TOOL" | grep -q GNU_RELRO || fail "the tool has no RELRO segment"
fi

finish
