#!/usr/bin/env bash
# wxdhost end to end. One group of cases per CTest test: wxdhost_test.sh GROUP.
#
# Environment (set by tests/wxdhost/CMakeLists.txt):
#   WXDHOST_TOOL     the tool;  WXDHOST_RUNNER  optional command prefix (the emulator, e.g. wine)
#   WXDHOST_MODULE   the module under test;  WXDHOST_DATA  the fixture directory
#   WXDHOST_FAKES    directory of the faulty fake modules (optional)
#   WXDHOST_FAILING_RANDOM  library that makes getrandom fail, for LD_PRELOAD (optional)
#   WXDHOST_WORK     scratch directory; the group's files are removed afterwards
set -uo pipefail

group=$1
read -r -a runner <<<"${WXDHOST_RUNNER:-}"
tool=("${runner[@]}" "$WXDHOST_TOOL")
module=$WXDHOST_MODULE
data=$WXDHOST_DATA
fakes=${WXDHOST_FAKES:-}
suffix=.wxd
export WINEDEBUG=-all

work=$WXDHOST_WORK/$group
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

run_env=()
wx() { env "${run_env[@]}" "${tool[@]}" "$@"; }

# refused NAME STATUS PATTERN OUT ARGS...: the tool exits with STATUS, stderr matches PATTERN
# (and, for status 1, is one line), and OUT is as it was before: absent, or with its old contents;
# no temporary file is left beside it.
refused() {
  local name=$1 status=$2 pattern=$3 out=$4
  shift 4
  local before=""
  [ -e "$out" ] && before=$(cksum <"$out")
  wx "$@" >stdout.txt 2>stderr.txt
  local got=$?
  [ "$got" -eq "$status" ] || fail "$name: exit status $got, expected $status"
  grep -Eq -- "$pattern" stderr.txt || fail "$name: stderr lacks /$pattern/: $(head -n 3 stderr.txt)"
  if [ "$status" -eq 1 ] && [ "$(wc -l <stderr.txt)" -ne 1 ]; then
    fail "$name: stderr is not one line: $(cat stderr.txt)"
  fi
  if [ -n "$before" ]; then
    [ "$(cksum <"$out")" = "$before" ] || fail "$name: $out was changed"
  elif [ "$out" != "-" ] && [ -e "$out" ]; then
    fail "$name: $out was created"
  fi
  if compgen -G "$out.tmp-*" >/dev/null; then fail "$name: temporary file left: $(ls "$out".tmp-*)"; fi
}

# ran NAME PATTERN ARGS...: the tool exits with 0 and its stdout matches PATTERN. Text goes to
# a Windows console with CRLF line ends; the patterns see them without CR.
ran() {
  local name=$1 pattern=$2
  shift 2
  wx "$@" 2>stderr.txt | tr -d '\r' >stdout.txt
  local got=${PIPESTATUS[0]}
  [ "$got" -eq 0 ] || fail "$name: exit status $got: $(head -n 3 stderr.txt)"
  grep -Eq -- "$pattern" stdout.txt || fail "$name: stdout lacks /$pattern/: $(head -n 5 stdout.txt)"
}

cp "$data/fixture.key" "$data/fixture.txt" "$data/fixture.wxdh" .
printf 'ffeeddccbbaa99887766554433221100\n' >wrong.key
fixture_size=$(wc -c <fixture.wxdh)

case $group in
roundtrip)
  head -c 16 /dev/urandom >raw.key
  # Sizes around the block and the 64 KiB chunk (64 KiB + 8 of ciphertext fills the decryption
  # buffer exactly), and a large one: tens of MiB, fewer under an emulator, where every start of
  # the tool is slow. The two key file forms take turns.
  large=${WXDHOST_LARGE_SIZE:-25165829}
  sizes=(0 1 7 8 9 4095 65527 65528 65535 65536 65537 200003 "$large")
  [ -n "${WXDHOST_RUNNER:-}" ] && sizes=(0 7 8 65528 65537 "$large")
  turn=0
  for n in "${sizes[@]}"; do
    head -c "$n" /dev/urandom >plain
    key=raw.key
    [ $((turn++ % 2)) -eq 1 ] && key=fixture.key
    rm -f cipher back
    wx encrypt --module "$module" --key-file "$key" plain cipher || fail "$n/$key: encrypt"
    expected=$((16 + (n / 8 + 1) * 8))
    [ "$(wc -c <cipher)" -eq "$expected" ] || fail "$n/$key: ciphertext size $(wc -c <cipher)"
    wx decrypt --module "$module" --key-file "$key" cipher back || fail "$n/$key: decrypt"
    cmp -s plain back || fail "$n/$key: round trip through files differs"
    if [ "$n" -eq 0 ] || [ "$n" -eq 65537 ] || [ "$n" -eq "$large" ]; then
      wx encrypt --module "$module" --key-file raw.key - - <plain |
        wx decrypt --module "$module" --key-file raw.key - - >back ||
        fail "$n: pipe round trip failed"
      cmp -s plain back || fail "$n: round trip through pipes differs"
    fi
  done
  # A successful run replaces an existing OUT.
  echo "old contents" >existing
  wx decrypt --module "$module" --key-file fixture.key fixture.wxdh existing || fail "replace OUT"
  cmp -s existing fixture.txt || fail "an existing OUT was not replaced"
  ;;

iv)
  # Every encryption gets its own IV from the system generator; the header is fixed.
  wx encrypt --module "$module" --key-file fixture.key fixture.txt a || fail "encrypt a"
  wx encrypt --module "$module" --key-file fixture.key fixture.txt b || fail "encrypt b"
  [ "$(head -c 8 a | od -An -tx1 | tr -d ' \n')" = "5758444801000000" ] || fail "header of a"
  [ "$(head -c 16 a | od -An -tx1)" != "$(head -c 16 b | od -An -tx1)" ] || fail "same IV twice"
  tail -c +17 a >a.body
  tail -c +17 b >b.body
  cmp -s a.body b.body && fail "same ciphertext twice"
  ;;

errors)
  head -c 15 /dev/urandom >short.key
  printf 'gggggggggggggggggggggggggggggggg\n' >nonhex.key
  printf '000102030405060708090a0b0c0d0e0f00\n' >long.key
  printf '000102030405060708090a0b0c0d0e0f\n\n' >twolines.key
  : >empty.key
  : >empty.wxdh
  printf 'WXDH\001\000' >tiny.wxdh
  head -c 16 fixture.wxdh >header-only.wxdh
  { printf 'WXDX'; tail -c +5 fixture.wxdh; } >magic.wxdh
  { printf 'WXDH\002'; tail -c +6 fixture.wxdh; } >version.wxdh
  head -c $((fixture_size - 3)) fixture.wxdh >partial.wxdh
  head -c $((fixture_size - 8)) fixture.wxdh >short-block.wxdh
  echo "keep me" >kept

  M=(--module "$module")
  refused "missing key file" 1 "key file nokey: " out decrypt "${M[@]}" --key-file nokey fixture.wxdh out
  refused "15-byte key" 1 "key file short.key: expected 16 raw bytes or 32 hexadecimal digits" out \
    decrypt "${M[@]}" --key-file short.key fixture.wxdh out
  refused "non-hex key" 1 "key file nonhex.key: expected .*hexadecimal" out \
    decrypt "${M[@]}" --key-file nonhex.key fixture.wxdh out
  refused "34-digit key" 1 "key file long.key: expected" out decrypt "${M[@]}" --key-file long.key fixture.wxdh out
  refused "two line ends" 1 "key file twolines.key: expected" out \
    encrypt "${M[@]}" --key-file twolines.key fixture.txt out
  refused "empty key file" 1 "key file empty.key is empty" out encrypt "${M[@]}" --key-file empty.key fixture.txt out
  refused "missing input (encrypt)" 1 "cannot open nothing: " out encrypt "${M[@]}" --key-file fixture.key nothing out
  refused "missing input (decrypt)" 1 "cannot open nothing: " out decrypt "${M[@]}" --key-file fixture.key nothing out
  refused "empty input" 1 "empty.wxdh is not a wxdhost file: shorter than the 16-byte header" out \
    decrypt "${M[@]}" --key-file fixture.key empty.wxdh out
  refused "short header" 1 "tiny.wxdh is not a wxdhost file: shorter" out decrypt "${M[@]}" --key-file fixture.key tiny.wxdh out
  refused "wrong magic" 1 "magic.wxdh is not a wxdhost file: wrong magic" out \
    decrypt "${M[@]}" --key-file fixture.key magic.wxdh out
  refused "wrong version" 1 "version.wxdh has format version 2; this wxdhost reads version 1" out \
    decrypt "${M[@]}" --key-file fixture.key version.wxdh out
  refused "header only" 1 "header-only.wxdh is truncated: no ciphertext" out \
    decrypt "${M[@]}" --key-file fixture.key header-only.wxdh out
  refused "partial block" 1 "partial.wxdh is truncated or damaged: not a whole number of 8-byte blocks" out \
    decrypt "${M[@]}" --key-file fixture.key partial.wxdh out
  refused "a block cut off" 1 "short-block.wxdh: bad padding" out \
    decrypt "${M[@]}" --key-file fixture.key short-block.wxdh out
  refused "wrong key" 1 "fixture.wxdh: bad padding after decryption \(wrong key" out \
    decrypt "${M[@]}" --key-file wrong.key fixture.wxdh out
  refused "wrong key, existing OUT" 1 "bad padding" kept decrypt "${M[@]}" --key-file wrong.key fixture.wxdh kept
  refused "OUT in a missing directory" 1 "cannot create nodir/out.tmp-[0-9a-f]+: " nodir/out \
    encrypt "${M[@]}" --key-file fixture.key fixture.txt nodir/out
  if [ -z "${WXDHOST_RUNNER:-}" ]; then
    # Stopped by a signal halfway through, the tool removes its temporary file.
    mkfifo slow
    "$WXDHOST_TOOL" encrypt "${M[@]}" --key-file fixture.key slow killed 2>/dev/null &
    pid=$!
    exec 3>slow
    head -c 100000 /dev/zero >&3
    sleep 0.2
    compgen -G "killed.tmp-*" >/dev/null || fail "signal: no temporary file while running"
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    exec 3>&-
    [ "$status" -eq 143 ] || fail "signal: exit status $status"
    if [ -e killed ] || compgen -G "killed.tmp-*" >/dev/null; then fail "signal: output left"; fi
  fi
  refused "bad header from a pipe" 1 "standard input is not a wxdhost file: wrong magic" out \
    decrypt "${M[@]}" --key-file fixture.key - out <magic.wxdh
  # Standard output cannot be taken back, but the final block, whose padding failed, never
  # reaches it (a file this small never leaves the buffer at all).
  refused "wrong key to stdout" 1 "bad padding" - decrypt "${M[@]}" --key-file wrong.key fixture.wxdh -
  [ "$(wc -c <stdout.txt)" -le $((fixture_size - 16 - 8)) ] ||
    fail "wrong key to stdout: $(wc -c <stdout.txt) bytes written"
  # A larger file whose padding byte (5) is turned into 0 through the block before it: the
  # chunks before the end reach stdout, a prefix of the plaintext without the last block.
  head -c 200003 /dev/urandom >big
  wx encrypt "${M[@]}" --key-file fixture.key big big.wxdh || fail "encrypt big"
  at=$(($(wc -c <big.wxdh) - 9))
  byte=$(od -An -tu1 -j "$at" -N1 big.wxdh | tr -d ' ')
  printf "$(printf '\\%03o' $((byte ^ 5)))" | dd of=big.wxdh bs=1 seek="$at" conv=notrunc status=none
  refused "damaged padding" 1 "big.wxdh: bad padding" out decrypt "${M[@]}" --key-file fixture.key big.wxdh out
  refused "damaged padding to stdout" 1 "big.wxdh: bad padding" - \
    decrypt "${M[@]}" --key-file fixture.key big.wxdh -
  emitted=$(wc -c <stdout.txt)
  if [ "$emitted" -eq 0 ] || [ "$emitted" -gt $((200003 - 3)) ] ||
    ! cmp -s stdout.txt <(head -c "$emitted" big); then
    fail "damaged padding to stdout: $emitted bytes, not a prefix of the plaintext before its last block"
  fi
  ;;

modules)
  K=(--key-file fixture.key)
  f=$fakes/fake_
  refused "module not found" 1 "cannot load none.wxd" out encrypt --module none.wxd "${K[@]}" fixture.txt out
  refused "not a module" 1 "cannot load fixture.txt" out encrypt --module fixture.txt "${K[@]}" fixture.txt out
  refused "missing export" 1 "lacks export IDEA_DecryptBuffer" out \
    encrypt --module "${f}missing_export$suffix" "${K[@]}" fixture.txt out
  refused "context size" 1 "reports block 8, key 16, IV 8 and context 120 bytes; wxdhost needs 8, 16, 8 and 112" out \
    encrypt --module "${f}context_size$suffix" "${K[@]}" fixture.txt out
  refused "failing self-test" 1 "fails its self-test" out decrypt --module "${f}self_test$suffix" "${K[@]}" fixture.wxdh out
  # The module is refused before the key file is even read.
  refused "module before key" 1 "fails its self-test" out \
    decrypt --module "${f}self_test$suffix" --key-file nokey fixture.wxdh out
  refused "no IV callback" 1 "did not call IvFillProc" out \
    encrypt --module "${f}no_iv_callback$suffix" "${K[@]}" fixture.txt out
  if [ -n "${WXDHOST_FAILING_RANDOM:-}" ]; then
    run_env=("LD_PRELOAD=$WXDHOST_FAILING_RANDOM")
    refused "failing random generator" 1 "cannot make an IV: getrandom failed" out \
      encrypt --module "$module" "${K[@]}" fixture.txt out
    run_env=()
  fi
  ;;

commands)
  ran "info" "name +IDEA/CBC WEXA Driver 2.0" info --module "$module"
  grep -Eq "block size +8 bytes" stdout.txt && grep -Eq "context size +112 bytes" stdout.txt &&
    grep -Eq "IV size +8 bytes" stdout.txt && grep -Eq "key size +16 bytes" stdout.txt ||
    fail "info: sizes: $(cat stdout.txt)"
  ran "info, default module" "name +IDEA/CBC WEXA Driver 2.0" info
  ran "selftest" "self-test passed" selftest --module "$module"
  ran "check" "^[0-9]+ passed, 0 failed" check --module "$module"
  ran "bench" "^ +1 MiB +[0-9.]+ +[0-9.]+$" bench --module "$module" --seconds 0.01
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
  ;;

usage)
  refused "no command" 2 "subcommand is required" out
  refused "unknown command" 2 "subcommand|frobnicate" out frobnicate
  refused "unknown option" 2 "--frob" out info --frob
  refused "missing OUT" 2 "OUT is required" out encrypt --key-file fixture.key fixture.txt
  refused "missing --key-file" 2 "--key-file is required" out encrypt fixture.txt out
  refused "missing key file name" 2 "key-file" out decrypt fixture.wxdh out --key-file
  refused "extra argument" 2 "not expected: more" out decrypt --key-file fixture.key fixture.wxdh out more
  refused "key on the command line" 2 "" out encrypt --key 000102030405060708090a0b0c0d0e0f fixture.txt out
  ran "--help" "^Usage: .*wxdhost" --help
  ran "encrypt --help" "--key-file KEY" encrypt --help
  ran "--version" "^wxdhost [0-9]+\.[0-9]+\.[0-9]+$" --version
  ;;

fixture)
  # The committed ciphertext, made by the tool on Linux, decrypts the same on every target.
  wx decrypt --module "$module" --key-file fixture.key fixture.wxdh out || fail "fixture: decrypt"
  cmp -s out fixture.txt || fail "fixture: plaintext differs"
  wx decrypt --module "$module" --key-file fixture.key - - <fixture.wxdh >piped || fail "fixture: pipe"
  cmp -s piped fixture.txt || fail "fixture: plaintext through a pipe differs"
  ;;

*)
  echo "unknown group $group"
  exit 2
  ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$group: $failures failed"
  exit 1
fi
echo "$group: all passed"
