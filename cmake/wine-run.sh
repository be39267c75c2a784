#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program of the build under Wine: wine-run.sh ARCH PREFIX PROGRAM [ARGS...]
#
# ARCH is win32 (Wine's 32-bit loader, for PE32 programs) or win64 (its 64-bit loader, for
# PE32+ programs, from Debian's wine64).
# PREFIX is a Wine prefix of the build tree's own, so tests never touch ~/.wine and
# two build trees never share one. It is created on first use; the first start takes
# some seconds, and tests that CTest starts side by side wait for it under a lock
# instead of each creating it half. The program's exit status is passed through.
#
# Wine's 32-bit loader is an i386 program. On a machine that cannot execute i386 programs
# (cmake/runs-i386.sh) win32 runs nothing and exits with status 77, which the tests take as
# skipped (SKIP_RETURN_CODE, IDEA_EMULATOR_SKIP_CODE of cmake/toolchains/mingw-i686.cmake),
# after one line on stderr that says why.
set -uo pipefail

if [ "$#" -lt 3 ]; then
  echo "usage: wine-run.sh ARCH PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
arch=$1
prefix=$2
shift 2

case $arch in
  win32)
    bash "$(dirname "$0")/runs-i386.sh"
    if [ $? -eq 1 ]; then
      echo "wine-run.sh: skipped: this machine cannot execute 32-bit x86 programs, Wine's 32-bit loader among them" >&2
      exit 77
    fi
    loader=$(command -v wine)
    package="wine and wine32:i386" ;;
  win64)
    # Debian puts the 64-bit loader beside the 32-bit one, off the PATH.
    loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
    package="wine64" ;;
  *)
    echo "wine-run.sh: ARCH is win32 or win64, not $arch" >&2
    exit 2 ;;
esac
if [ ! -x "$loader" ]; then
  echo "Wine's $arch loader is not installed: cannot run $1 (install $package, see .ci/install)" >&2
  exit 1
fi

export WINEPREFIX=$prefix
export WINEARCH=$arch
export WINEDEBUG=-all
# No Mono or Gecko installers: the programs need neither, and the prompts would hang.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The build machine may have no display; nothing here opens a window.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
stamp=$prefix/.initialised
if [ ! -e "$stamp" ]; then
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -e "$stamp" ]; then
    if ! "$loader" wineboot -i >/dev/null 2>&1; then
      echo "wineboot could not create the Wine prefix $prefix" >&2
      exit 1
    fi
    # The first programs must find the prefix complete, not still being written.
    wineserver -w
    touch "$stamp"
  fi
  flock -u 9
  exec 9>&-
fi

exec "$loader" "$@"
