# SPDX-License-Identifier: MIT
# wxdhost end to end: what every group shares. A group is one script, tests/wxdhost/GROUP.sh,
# one CTest test (wxdhost.GROUP); it sources this file, runs its cases and ends with `finish`.
#
# Environment (set by tests/wxdhost/CMakeLists.txt):
#   WXDHOST_TOOL     the tool;  WXDHOST_RUNNER  optional command prefix (the emulator, e.g. wine)
#   WXDHOST_MODULE   the module under test;  WXDHOST_DATA  the fixture directory
#   WXDHOST_FAKES    directory of the faulty fake modules (optional)
#   WXDHOST_FAILING_RANDOM  library that makes getrandom fail, for LD_PRELOAD (optional)
#   WXDHOST_STRICT_LINKAT   library that refuses linkat's AT_EMPTY_PATH, for LD_PRELOAD
#   WXDHOST_PAUSED_OPEN     library that holds an open until the test is ready, for LD_PRELOAD
#   WXDHOST_FILE_ACCESS     Windows program that prints a file's owner and DACL (Windows only)
#   WXDHOST_WORK     scratch directory; the group's files are removed afterwards (and the
#                    folder of other_user below)
#   WXDHOST_SOURCE   the source tree (the README)
#   WXDHOST_SANITIZED  the sanitizers of a sanitizer build (address,undefined or thread), whose
#                      runtime needs /proc
#
# Exit status: 0 all passed, 1 a case failed, 77 skipped (CTest's SKIP_RETURN_CODE), with the
# reason on stdout.
set -uo pipefail

group=$(basename "$0" .sh)
read -r -a runner <<<"${WXDHOST_RUNNER:-}"
tool=("${runner[@]}" "$WXDHOST_TOOL")
module=$WXDHOST_MODULE
data=$WXDHOST_DATA
fakes=${WXDHOST_FAKES:-}
suffix=.wxd
export WINEDEBUG=-all
windows=false
[ -n "${WXDHOST_RUNNER:-}" ] && windows=true

# Inside a private namespace (in_namespace below) the work directory is already there.
if [ "${1:-}" != "--in-namespace" ]; then
  work=$WXDHOST_WORK/$group
  rm -rf "$work"
  mkdir -p "$work"
  trap 'rm -rf "$work"' EXIT
fi
work=$WXDHOST_WORK/$group
cd "$work" || exit 1

# An emulator that cannot start on this machine says so with status 77 (cmake/wine-run.sh):
# the group is skipped, with the emulator's reason, instead of failing case by case.
if [ ${#runner[@]} -gt 0 ]; then
  "${tool[@]}" --version >/dev/null 2>emulator.txt
  [ $? -eq 77 ] && { cat emulator.txt >&2; exit 77; }
  rm -f emulator.txt
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Known issue, under Wine only: once in a CI run under load, Wine ended a refused run with
# status 1 and nothing on stderr, where the tool writes its one line before it exits; about a
# thousand runs here never showed it again, and no run of the ELF tool ever has. A case that
# ends exactly so is not taken as passed, nor failed at random: the group reports it and ends as
# skipped (status 77) with that reason, unless some other case failed. Anything else (another
# status, a wrong line, OUT changed, a temporary file left) fails as everywhere.
wine_silent=""

# finish: the group's verdict, its last command.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$group: $failures failed"
    exit 1
  fi
  if [ -n "$wine_silent" ]; then
    echo "$group: skipped: known Wine issue, a refused run ended with status 1 and no stderr:$wine_silent"
    exit 77
  fi
  echo "$group: all passed"
  exit 0
}

run_env=()
wx() { env "${run_env[@]}" "${tool[@]}" "$@"; }

# refused NAME STATUS PATTERN OUT ARGS...: the tool exits with STATUS, stderr matches PATTERN
# (and, for status 1, is one line), and OUT is as it was before: absent, or with its old contents;
# no temporary file is left beside it.
refused() {
  local name=$1 status=$2 pattern=$3 out=$4
  shift 4
  local before=""
  [ -e "$out" ] && before=$(cksum <"$out")
  wx "$@" >stdout.txt 2>stderr.txt
  local got=$?
  if $windows && [ "$got" -eq 1 ] && [ ! -s stderr.txt ]; then
    echo "KNOWN WINE ISSUE: $name: status 1 and no stderr"
    wine_silent="$wine_silent \"$name\""
  else
    [ "$got" -eq "$status" ] || fail "$name: exit status $got, expected $status"
    grep -Eq -- "$pattern" stderr.txt || fail "$name: stderr lacks /$pattern/: $(head -n 3 stderr.txt)"
    if [ "$status" -eq 1 ] && [ "$(wc -l <stderr.txt)" -ne 1 ]; then
      fail "$name: stderr is not one line: $(cat stderr.txt)"
    fi
    # A system text whose insert was never filled ("Bad EXE format for %1").
    grep -q '%[0-9]' stderr.txt && fail "$name: an unfilled insert: $(cat stderr.txt)"
  fi
  if [ -n "$before" ]; then
    [ "$(cksum <"$out")" = "$before" ] || fail "$name: $out was changed"
  elif [ "$out" != "-" ] && [ -e "$out" ]; then
    fail "$name: $out was created"
  fi
  if compgen -G "$out.tmp-*" >/dev/null; then fail "$name: temporary file left: $(ls "$out".tmp-*)"; fi
}

# ran NAME PATTERN ARGS...: the tool exits with 0 and its stdout matches PATTERN. Text goes to
# a Windows console with CRLF line ends; the patterns see them without CR.
ran() {
  local name=$1 pattern=$2
  shift 2
  wx "$@" 2>stderr.txt | tr -d '\r' >stdout.txt
  local got=${PIPESTATUS[0]}
  [ "$got" -eq 0 ] || fail "$name: exit status $got: $(head -n 3 stderr.txt)"
  grep -Eq -- "$pattern" stdout.txt || fail "$name: stdout lacks /$pattern/: $(head -n 5 stdout.txt)"
}

# access [--new] FILE (Windows): FILE's owner and DACL as the system reports them, in SDDL
# ("O:S-1-5-21-...D:(A;;FA;;;SY)(A;;FA;;;S-1-5-21-...)"); with --new, FILE is first made as any
# program makes a file, to show what a new file in that folder gets.
access() { "${runner[@]}" "$WXDHOST_FILE_ACCESS" "$@" | tr -d '\r'; }

# owner_only FILE (Windows): no entry of FILE's DACL allows anyone but its owner, and SYSTEM,
# which Wine shows in every file's DACL; a file without a DACL is open to all.
owner_only() {
  local sddl owner ace sid
  sddl=$(access "$1") && [[ $sddl == O:*D:* && $sddl != *D:NO_ACCESS_CONTROL* ]] || return 1
  owner=${sddl#O:}
  owner=${owner%%D:*}
  for ace in $(grep -o '(A;[^)]*)' <<<"${sddl#*D:}"); do
    sid=${ace##*;}
    sid=${sid%)}
    [ "$sid" = "$owner" ] || [ "$sid" = SY ] || return 1
  done
}

# FIFOs block whoever opens one until the other end is there, and a writer once the pipe is
# full: a tool that refused its module and never opened its FIFO would leave the test waiting
# until CTest's timeout. These helpers wait a few seconds at most and then fail, naming why.

# feed FIFO FD PID BYTES: opens FIFO on descriptor FD for writing (read-write, which never
# blocks) and writes BYTES zero bytes to it while the tool PID reads. Fails if the tool ends or
# has not taken them within 10 seconds.
feed() {
  local fifo=$1 fd=$2 pid=$3 bytes=$4
  eval "exec $fd<>\"\$fifo\""
  head -c "$bytes" /dev/zero >&"$fd" &
  local writer=$! i
  for i in $(seq 100); do
    kill -0 "$writer" 2>/dev/null || break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$writer" 2>/dev/null; then
    kill "$writer" 2>/dev/null
    if kill -0 "$pid" 2>/dev/null; then
      fail "$fifo: the tool took no input for 10 seconds"
    else
      fail "$fifo: the tool ended before reading its input"
    fi
  fi
  wait "$writer" 2>/dev/null
}

# drain FIFO FILE: in the background, copies what the tool writes to FIFO into FILE; $drainer
# is its process. Give it to `drained` once the tool has ended.
drain() {
  cat "$1" >"$2" &
  drainer=$!
}

# drained NAME: waits for the drain to end, at most 10 seconds after the tool's. A tool that
# never opened the FIFO leaves cat waiting for a writer: it is stopped and the case fails.
drained() {
  local i
  for i in $(seq 100); do
    kill -0 "$drainer" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$drainer" 2>/dev/null; then
    kill "$drainer" 2>/dev/null
    fail "$1: the tool never wrote to its FIFO"
  fi
  wait "$drainer" 2>/dev/null
}

# in_namespace: the groups that need a private mount namespace (root and unshare) run the rest
# of their script in one, where they mount their own tmpfs at ns/, make their own device nodes
# and hide /proc from the tool, and never touch the machine's /dev or /proc. Elsewhere the group
# says so and passes. Called with the script's arguments: in_namespace "$@".
in_namespace() {
  if [ "${1:-}" != "--in-namespace" ]; then
    if $windows || [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
      echo "$group: skipped, no private mount namespace here (needs root and unshare)"
      exit 0
    fi
    unshare -m --propagation private bash "$0" --in-namespace
    exit $?
  fi
  # The namespace's mounts go with it.
  mkdir ns
  mount -t tmpfs -o size=1m,mode=755 wxdhost-test ns || { echo "cannot mount a tmpfs"; exit 1; }
}

# other_user: for the cases that root would pass without meeting them (permission checks,
# process limits, what another process of the user may see), the tool runs as nobody:
# `"${as_other[@]}" "$other_tool" --module "$other_module" ...`. The tool, the module and the
# fixtures are copied to $other, a folder of nobody's under /tmp, since the build tree may be
# closed to other users; it goes when the group ends. Returns 1 where that cannot be (not root,
# no setpriv, Windows).
other_user() {
  if $windows || [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then return 1; fi
  other=$(mktemp -d /tmp/wxdhost-other.XXXXXX) || return 1
  trap 'rm -rf "$work" "$other"' EXIT
  cp "$WXDHOST_TOOL" "$module" fixture.* fixture-v[23]*.wxdh "$other"/
  chown -R 65534:65534 "$other"
  chmod 755 "$other"
  other_tool=$other/$(basename "$WXDHOST_TOOL")
  other_module=$other/$(basename "$module")
  as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
}

# Groups that hide /proc from the tool: a sanitizer's runtime cannot work without it.
skip_if_sanitized() {
  if [ -n "${WXDHOST_SANITIZED:-}" ]; then
    echo "$group: skipped, a sanitizer's runtime cannot work without /proc"
    exit 0
  fi
}

# Size of the version 2 or 3 file of an N-byte plaintext: the 92-byte header and its tag, the
# ciphertext padded with 1 to 8 bytes, and a 32-byte tag for each 64 KiB chunk.
wxdhsize() { echo $((92 + $1 + 8 - $1 % 8 + 32 * ($1 / 65536 + 1))); }

# flip FILE OFFSET OUT: a copy of FILE with one bit changed at OFFSET.
flip() {
  cp "$1" "$3"
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$3" bs=1 seek="$2" conv=notrunc status=none
}

# part FILE FROM SIZE: SIZE bytes of FILE from offset FROM.
part() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }

M=(--module "$module")
cp "$data"/fixture.* "$data"/fixture-v[23]*.wxdh "$data"/fixture-long* .
# Files from the repository arrive readable by all; key files that are should draw a warning.
chmod 600 fixture.key fixture.pass
printf 'ffeeddccbbaa99887766554433221100\n' >wrong.key
printf 'not the passphrase\n' >wrong.pass
chmod 600 wrong.key wrong.pass
K=(--key-file fixture.key)
