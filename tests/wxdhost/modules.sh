#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.modules: faulty, missing and planted modules, refused before any key or data.
source "$(dirname "$0")/lib.sh"

f=$fakes/fake_
refused "module not found" 1 "cannot load 'none.wxd'" out encrypt --module none.wxd "${K[@]}" fixture.txt out
refused "not a module" 1 "cannot load 'fixture.txt'" out encrypt --module fixture.txt "${K[@]}" fixture.txt out
# The system's text names the file through its insert ("%1 is not a valid Win32 application").
$windows && { grep -q "cannot load 'fixture.txt': .*fixture.txt" stderr.txt ||
  fail "not a module: the file is not named in the system's text: $(cat stderr.txt)"; }
refused "missing export" 1 "lacks export IDEA_DecryptBuffer" out \
  encrypt --module "${f}missing_export$suffix" "${K[@]}" fixture.txt out
refused "context size" 1 "reports block 8, key 16, IV 8 and context 120 bytes; wxdhost needs 8, 16, 8 and 112" out \
  encrypt --module "${f}context_size$suffix" "${K[@]}" fixture.txt out
refused "failing self-test" 1 "fails its self-test" out decrypt --module "${f}self_test$suffix" "${K[@]}" fixture-v2.wxdh out
# An identity module whose self-test says yes, refused by the tool's own known answer.
refused "identity module" 1 "fails the tool's known-answer test" out \
  encrypt --module "${f}identity$suffix" "${K[@]}" fixture.txt out
# The module is refused before the key file is even read.
refused "module before key" 1 "fails its self-test" out \
  decrypt --module "${f}self_test$suffix" --key-file nokey fixture-v2.wxdh out
refused "no IV callback" 1 "did not call IvFillProc" out \
  encrypt --module "${f}no_iv_callback$suffix" "${K[@]}" fixture.txt out
refused "IV callback for 4096 bytes" 1 "called IvFillProc for 4096 bytes; an IV has 8" out \
  encrypt --module "${f}iv_count$suffix" "${K[@]}" fixture.txt out
refused "the cipher under the published key alone" 1 \
  "fails the tool's test under fresh random keys: it does not compute IDEA-CBC under every key" out \
  encrypt --module "${f}known_key_only$suffix" "${K[@]}" fixture.txt out
# A name address that points nowhere is reported, not followed into a crash.
ran "bad name address" "name +\(unreadable\)" info --module "${f}bad_name$suffix"
wx check --module "${f}bad_name$suffix" 2>&1 | tr -d '\r' >stdout.txt
[ "${PIPESTATUS[0]}" -eq 1 ] && grep -q "name does not point at .* (its address cannot be read)" stdout.txt ||
  fail "check of a bad name address: $(head -n 3 stdout.txt)"
refused "empty --module" 2 "--module needs a path; leave it out for the default module" out \
  encrypt --module "" "${K[@]}" fixture.txt out
if ! $windows; then
  # dlopen would wait for a writer: a FIFO is refused at once (timeout only bounds the fault).
  mkfifo module.fifo
  run_env=(timeout 20)
  refused "a FIFO as the module" 1 "cannot load 'module.fifo': not a regular file" out \
    encrypt --module module.fifo "${K[@]}" fixture.txt out
  run_env=()
fi
if [ -n "${WXDHOST_FAILING_RANDOM:-}" ]; then
  run_env=("LD_PRELOAD=$WXDHOST_FAILING_RANDOM")
  refused "failing random generator" 1 "getrandom failed" out \
    encrypt "${M[@]}" "${K[@]}" fixture.txt out
  run_env=()
fi
# A bare name is the file in the current folder (or beside the tool), never one found along a
# search path: an identity module planted there as "planted.wxd" is not loaded.
mkdir plant
cp "${f}identity$suffix" plant/planted.wxd
if $windows; then
  run_env=("WINEPATH=$(winepath -w plant 2>/dev/null || echo plant)")
else
  run_env=("LD_LIBRARY_PATH=$PWD/plant")
fi
refused "module along the search path" 1 "cannot load 'planted.wxd'" out \
  encrypt --module planted.wxd "${K[@]}" fixture.txt out
run_env=()
cp "$module" here.wxd
wx encrypt --module here.wxd "${K[@]}" fixture.txt out || fail "module by a bare name in the current folder"

finish
