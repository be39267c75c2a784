#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.devices: a device node as OUT, and a full disk with /proc and without it, in a private
# mount namespace with a tmpfs and a device node of the test's own.
source "$(dirname "$0")/lib.sh"
in_namespace "$@"

mknod ns/null c 1 3
wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh ns/null || fail "device OUT"
[ -c ns/null ] || fail "device OUT: no longer a character device"
# Disk full, with an unnamed and with a named temporary file (an empty tmpfs over /proc): the
# system's message names OUT and nothing is left behind.
head -c 3000000 /dev/urandom >big
procs=(kept hidden)
# A sanitizer's runtime cannot work without /proc.
[ -n "${WXDHOST_SANITIZED:-}" ] && procs=(kept)
for proc in "${procs[@]}"; do
  [ $proc = hidden ] && mount -t tmpfs none /proc
  refused "disk full ($proc /proc)" 1 "cannot write 'ns/big.wxdh': No space left on device" ns/big.wxdh \
    encrypt "${M[@]}" "${K[@]}" big ns/big.wxdh
  [ "$(ls ns)" = null ] || fail "disk full ($proc /proc): left $(ls ns)"
done

finish
