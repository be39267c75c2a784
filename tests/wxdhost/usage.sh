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

# What was typed as a passphrase is never written back.
for args in "--passphrase hunter2 fixture.txt out" "--passphrase=hunter2 fixture.txt out"; do
  read -r -a argv <<<"$args"
  wx encrypt "${argv[@]}" >/dev/null 2>stderr.txt
  grep -q hunter2 stderr.txt && fail "encrypt $args: the passphrase is on stderr: $(cat stderr.txt)"
done
# keygen never writes the key anywhere but a new file (one that exists: the keys group).
wx keygen - >stdout.txt 2>/dev/null
[ -s stdout.txt ] && fail "keygen -: wrote to standard output"
wx keygen /dev/stdout >stdout.txt 2>stderr.txt
[ $? -eq 1 ] && grep -q "/dev/stdout exists; keygen writes only a new file" stderr.txt ||
  fail "keygen /dev/stdout: $(cat stderr.txt)"
[ -s stdout.txt ] && fail "keygen /dev/stdout: wrote the key to standard output"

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
ran "--version" "^wxdhost [0-9]+\.[0-9]+\.[0-9]+$" --version

finish
