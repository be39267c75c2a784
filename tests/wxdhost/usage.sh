#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.usage: mistaken command lines get the tool's own words: one line that names the fix,
# then where help is (exit 2), never the whole help and never a secret from the command line.
source "$(dirname "$0")/lib.sh"

# usage NAME PATTERN ARGS...: exit 2, the first line matches PATTERN, the second is the hint.
usage() {
  refused "$1" 2 "$2" out "${@:3}"
  [ "$(wc -l <stderr.txt)" -eq 2 ] && tail -n 1 stderr.txt | grep -Eq "^try 'wxdhost( [a-z]+)? --help'$" ||
    fail "$1: not one line and a hint: $(cat stderr.txt)"
}

# The table: what a person typed, and the words the answer must hold.
usage "no command" "no command given.*encrypt --key-file KEY IN OUT"
usage "unknown command" "unknown command 'frobnicate'; the commands: info, selftest, check" frobnicate
usage "a command's start" "unknown command 'enc'; did you mean 'encrypt'\?" enc "${K[@]}" fixture.txt out
usage "a typing slip" "unknown command 'decrpyt'; did you mean 'decrypt'\?" decrpyt fixture.txt out
usage "help as a command" "no command 'help'.*wxdhost --help" help
usage "option before the command" "'--module' before the command; options follow it" "${M[@]}" info
usage "unknown option" "unknown option '--frob' for 'wxdhost info'" info --frob
usage "an option's slip" "unknown option '--forc'.*did you mean '--force'\?" encrypt "${K[@]}" --forc fixture.txt out
usage "missing OUT" "OUT is required" encrypt "${K[@]}" fixture.txt
usage "no key" "one of --key-file, --passphrase and --passphrase-file is required" encrypt fixture.txt out
usage "two keys" "excludes.*give one of --key-file, --passphrase and --passphrase-file" \
  encrypt "${K[@]}" --passphrase-file fixture.pass fixture.txt out
usage "missing key file name" "--key-file needs a value: --key-file KEY" decrypt fixture-v2.wxdh out --key-file
usage "key file twice" "--key-file is given twice; give it once" \
  encrypt "${K[@]}" --key-file other.key fixture.txt out
usage "extra argument" "one file at a time: give IN and OUT only \(3 names given\).*tar -cf -" \
  decrypt "${K[@]}" fixture-v2.wxdh out more
usage "several files" "one file at a time.*\(4 names given\).*tar" encrypt "${K[@]}" a b c out
usage "passphrase as a value" "--passphrase takes no value; it asks on the terminal.*--passphrase-file" \
  encrypt --passphrase hunter2 fixture.txt out
usage "passphrase after =" "--passphrase takes no value" encrypt --passphrase=hunter2 fixture.txt out
usage "flag with a value" "--force takes no value" encrypt "${K[@]}" --force=yes fixture.txt out
usage "key on the command line" "unknown option '--key'.*did you mean '--key-file'.*never taken from the command line" \
  encrypt --key 000102030405060708090a0b0c0d0e0f fixture.txt out
usage "keygen without OUT" "OUT is required" keygen
usage "keygen to standard output" "keygen writes the key only to a new file.*never to standard output" keygen -
usage "keygen of two files" "keygen makes one key file: give one OUT" keygen a.key b.key
usage "info with a file" "'wxdhost info' takes no file names" info extra
usage "threads not a number" "--threads takes a whole number from 1 to 256, not 'abc'" \
  encrypt "${K[@]}" --threads abc fixture.txt out
usage "threads out of range" "--threads takes a whole number from 1 to 256, not '0'" \
  decrypt "${K[@]}" --threads 0 fixture-v2.wxdh out
usage "threads too many" "--threads takes a whole number from 1 to 256, not '257'" \
  encrypt "${K[@]}" --threads 257 fixture.txt out
usage "threads empty" "--threads takes a whole number from 1 to 256, not ''" \
  encrypt "${K[@]}" --threads "" fixture.txt out
usage "seconds not a number" "--seconds takes a number of seconds from 0.001 to 60, not 'soon'" \
  bench --seconds soon
mkdir -p "my photos"
usage "a folder to encrypt" \
  "'my photos' is a folder; .*tar: tar -cf - 'my photos' \| wxdhost encrypt --key-file fixture.key - out$" \
  encrypt "${K[@]}" "my photos" out
usage "a folder to decrypt" "'my photos' is a folder; decrypt reads one file that encrypt made" \
  decrypt "${K[@]}" "my photos" out
usage "a folder as OUT" "'my photos' is a folder; .*: wxdhost decrypt --key-file fixture.key fixture-v2.wxdh - \| tar -xf - -C 'my photos'$" \
  decrypt "${K[@]}" fixture-v2.wxdh "my photos"

# What was typed as a passphrase is never written back.
for args in "--passphrase hunter2 fixture.txt out" "--passphrase=hunter2 fixture.txt out"; do
  read -r -a argv <<<"$args"
  wx encrypt "${argv[@]}" >/dev/null 2>stderr.txt
  grep -q hunter2 stderr.txt && fail "encrypt $args: the passphrase is on stderr: $(cat stderr.txt)"
done
# keygen never writes the key anywhere but a new file (one that exists: the keys group):
# standard output by any name, and a device, are the one mistake, told alike. Standard output
# a file, a pipe and a terminal (script(1)) for /dev/stdout.
for out in - /dev/stdout /dev/fd/1 /dev/null; do
  wx keygen "$out" >stdout.txt 2>stderr.txt
  status=$?
  [ "$status" -eq 2 ] && grep -q "never to standard output or a device: give a file name" stderr.txt ||
    fail "keygen $out: status $status: $(cat stderr.txt)"
  [ -s stdout.txt ] && fail "keygen $out: wrote the key to standard output"
done
wx keygen /dev/stdout 2>stderr.txt | cat >stdout.txt
[ "${PIPESTATUS[0]}" -eq 2 ] && [ ! -s stdout.txt ] || fail "keygen /dev/stdout into a pipe: $(cat stderr.txt)"
if command -v script >/dev/null; then
  script -qec "$(printf '%q ' "$WXDHOST_TOOL" keygen /dev/stdout)" /dev/null </dev/null >term.txt 2>&1
  grep -q "never to standard output or a device" term.txt && ! grep -Eq '^[0-9a-f]{32}' term.txt ||
    fail "keygen /dev/stdout on a terminal: $(cat term.txt)"
fi

# Help: examples in every command's help; the format's footer only on the tool's own.
ran "--help" "^Usage: .*wxdhost" --help
grep -q "^Examples:" stdout.txt && grep -q "format version 3" stdout.txt ||
  fail "--help: no examples or no format footer: $(cat stdout.txt)"
for command in info selftest check encrypt decrypt keygen bench; do
  ran "$command --help" "^Usage: .*wxdhost $command" "$command" --help
  grep -Eq "^Examples?:" stdout.txt || fail "$command --help: no example"
  grep -q "format version 3: every" stdout.txt && fail "$command --help: the tool's footer repeated"
done
ran "encrypt --help" "--passphrase-file FILE" encrypt --help
# In the tool's words: an option and its value's name, not the parser's types, ranges,
# exclusions and marks.
for command in "" info selftest check encrypt decrypt keygen bench; do
  ran "$command --help" "Usage" $command --help
  grep -Eq 'Excludes|REQUIRED|:UINT|:FLOAT|TEXT|\[[0-9.]+ - [0-9.]+\]|Print this help|SUBCOMMAND' stdout.txt &&
    fail "wxdhost $command --help speaks the parser's words: $(grep -E 'Excludes|REQUIRED|:UINT|:FLOAT|TEXT|\[|Print|SUBCOMMAND' stdout.txt)"
done
ran "encrypt --help" "^  --threads N +worker threads, 1 to 256" encrypt --help
ran "--version" "^wxdhost [0-9]+\.[0-9]+\.[0-9]+$" --version

finish
