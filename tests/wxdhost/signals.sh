#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.signals: a signal halfway through leaves no output, with /proc hidden (an empty tmpfs
# over it, in a private mount namespace), so that the temporary file has a name to remove.
source "$(dirname "$0")/lib.sh"
skip_if_sanitized
in_namespace "$@"

mount -t tmpfs none /proc
# Without /proc the unnamed temporary file is linked in through its descriptor (AT_EMPTY_PATH),
# which this kernel may allow to any process; root may on every kernel. Killed outright, the
# tool then leaves nothing: there never was a name.
rm -f ns/slow
mkfifo ns/slow
"$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" ns/slow ns/out 2>/dev/null &
pid=$!
feed ns/slow 3 $pid 100000
sleep 0.3
kill -0 $pid 2>/dev/null || fail "KILL: the tool ended before the signal"
[ "$(ls ns)" = slow ] || fail "KILL: a name beside OUT while running: $(ls ns)"
kill -KILL $pid
wait $pid
exec 3>&-
[ "$(ls ns)" = slow ] || fail "KILL: left $(ls ns)"

# Stopped by a signal halfway through, the tool removes its temporary file and ends as the
# signal ends it; a signal it inherited as ignored stays ignored. The preloaded linkat refuses
# AT_EMPTY_PATH, as older kernels do to a process without CAP_DAC_READ_SEARCH, so the temporary
# file has a name to remove (a SIGKILL there leaves it, which no process can prevent).
# Background jobs of a script start with SIGINT and SIGQUIT ignored; env puts back the
# default for all but the case that keeps an ignored SIGINT.
umask 022
for sig in HUP INT QUIT TERM PIPE ALRM USR1 USR2 ignored-INT; do
  rm -f ns/slow
  mkfifo ns/slow
  signals=(--default-signal)
  [ $sig = ignored-INT ] && signals=(--default-signal --ignore-signal=INT)
  env "${signals[@]}" LD_PRELOAD="$WXDHOST_STRICT_LINKAT" \
    "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" ns/slow ns/out 2>/dev/null &
  pid=$!
  feed ns/slow 3 $pid 100000
  sleep 0.3
  compgen -G "ns/out.tmp-*" >/dev/null || fail "$sig: no temporary file while running"
  # Made for its owner alone, whatever the umask lets through (022 here).
  mode=$(stat -c %a ns/out.tmp-* 2>/dev/null)
  [ "$mode" = 600 ] || fail "$sig: the temporary file has mode $mode"
  if [ $sig = ignored-INT ]; then
    kill -INT $pid
    sleep 0.3
    kill -0 $pid 2>/dev/null || fail "ignored SIGINT ended the tool"
    kill -TERM $pid
    expected=$((128 + $(kill -l TERM)))
  else
    kill -$sig $pid
    expected=$((128 + $(kill -l $sig)))
  fi
  # A tool that outlives its signal would wait for input for ever.
  for _ in $(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -KILL $pid 2>/dev/null && fail "$sig: the tool went on"
  wait $pid
  status=$?
  exec 3>&-
  [ "$status" -eq "$expected" ] || fail "$sig: exit status $status, expected $expected"
  if [ -e ns/out ] || compgen -G "ns/out.tmp-*" >/dev/null; then fail "$sig: output left"; fi
done

finish
