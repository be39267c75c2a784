#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
#
# PREFIX is a Wine prefix of the build tree's own, so tests never touch ~/.wine and
# two build trees never share one. It is created on first use; the first start takes
# some seconds, and tests that CTest starts side by side wait for it under a lock
# instead of each creating it half. The program's exit status is passed through.
set -uo pipefail

if [ "$#" -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix=$1
shift

if ! command -v wine >/dev/null 2>&1; then
  echo "wine is not installed: cannot run $1 (install wine and wine32:i386, see .ci/install)" >&2
  exit 1
fi

export WINEPREFIX=$prefix
export WINEARCH=win32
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
    if ! wineboot -i >/dev/null 2>&1; then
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

exec wine "$@"
