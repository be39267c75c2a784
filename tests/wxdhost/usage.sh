#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.usage: usage errors: one line and a hint, never the whole help.
source "$(dirname "$0")/lib.sh"

# A usage error is the problem on one line, then where to find help; never the whole help.
usage() {
  refused "$1" 2 "$2" out "${@:3}"
  [ "$(wc -l <stderr.txt)" -eq 2 ] && tail -n 1 stderr.txt | grep -Eq "^try 'wxdhost( [a-z]+)? --help'$" ||
    fail "$1: not one line and a hint: $(cat stderr.txt)"
}
usage "no command" "subcommand is required"
usage "unknown command" "subcommand|frobnicate" frobnicate
usage "unknown option" "--frob" info --frob
usage "missing OUT" "OUT is required" encrypt "${K[@]}" fixture.txt
usage "no key" "one of --key-file, --passphrase and --passphrase-file is required" encrypt fixture.txt out
usage "two keys" "excludes" encrypt "${K[@]}" --passphrase-file fixture.pass fixture.txt out
usage "missing key file name" "key-file" decrypt fixture-v2.wxdh out --key-file
usage "extra argument" "not expected: more" decrypt "${K[@]}" fixture-v2.wxdh out more
usage "key on the command line" "" encrypt --key 000102030405060708090a0b0c0d0e0f fixture.txt out
usage "keygen without OUT" "OUT is required" keygen
ran "--help" "^Usage: .*wxdhost" --help
ran "encrypt --help" "--passphrase-file FILE" encrypt --help
ran "--version" "^wxdhost [0-9]+\.[0-9]+\.[0-9]+$" --version

finish
