#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.noproc: with /proc hidden (chroots, sandboxes; here an empty tmpfs over it, in a private
# mount namespace) the tool cannot read its own folder from the system, and still never loads a
# module from the current folder.
source "$(dirname "$0")/lib.sh"
skip_if_sanitized
in_namespace "$@"

mount -t tmpfs none /proc
# A module planted in the current folder under the default name: loaded, it would run its
# constructor; this one would also fail the tool's known answer.
mkdir plant
cp "$fakes/fake_identity$suffix" plant/IDEA.wxd
cd plant || exit 1
# Started by an absolute path, the tool's folder is argv[0]'s: the module beside the tool.
rm -f ../out
"$WXDHOST_TOOL" encrypt --key-file ../fixture.key ../fixture.txt ../out 2>../stderr.txt ||
  fail "absolute argv[0]: $(cat ../stderr.txt)"
"$WXDHOST_TOOL" info >../stdout.txt 2>&1
grep -q "^module  *$(dirname "$WXDHOST_TOOL")/IDEA.wxd" ../stdout.txt || fail "absolute argv[0]: $(cat ../stdout.txt)"
# Started by a bare name (found along PATH) or a relative path, it cannot tell its folder: the
# module installed under the prefix it was built for, if there is one, or a refusal that asks
# for --module; never the planted one.
for argv0 in wxdhost ./wxdhost; do
  (exec -a "$argv0" "$WXDHOST_TOOL" info) >../stdout.txt 2>../stderr.txt
  status=$?
  grep -q "fake driver" ../stdout.txt && fail "argv[0] $argv0: the planted module was loaded"
  if [ $status -ne 0 ]; then
    [ $status -eq 1 ] && grep -q "give --module PATH" ../stderr.txt ||
      fail "argv[0] $argv0: status $status: $(cat ../stderr.txt)"
  fi
done
cd .. || exit 1

finish
