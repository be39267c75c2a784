#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tells whether this machine executes i386 (32-bit x86) programs: exit status 0 when it
# does, 1 when the kernel refuses to start them, 2 when the probe cannot tell.
#
# Some x86-64 virtual machines run 64-bit code only, whatever the kernel's IA32 emulation
# says; there every i386 program fails with "Exec format error". The probe is the i386
# dynamic loader, an i386 program itself, in which every -m32 program and Wine's 32-bit
# loader start: no compiler is needed, and it costs one exec.
set -u

loader=/lib/ld-linux.so.2
[ -x "$loader" ] || exit 2
# bash reports a binary that the kernel cannot start with status 126 and this message; a
# status of 126 for any other reason (a noexec mount, say) is no answer.
error=$(LC_ALL=C "$loader" --version 2>&1 >/dev/null)
case $? in
  0) exit 0 ;;
  126) [[ $error == *"Exec format error"* ]] && exit 1 ;;
esac
exit 2
