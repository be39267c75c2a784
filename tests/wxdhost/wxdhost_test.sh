#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost end to end. One group of cases per CTest test: wxdhost_test.sh GROUP.
#
# Environment (set by tests/wxdhost/CMakeLists.txt):
#   WXDHOST_TOOL     the tool;  WXDHOST_RUNNER  optional command prefix (the emulator, e.g. wine)
#   WXDHOST_MODULE   the module under test;  WXDHOST_DATA  the fixture directory
#   WXDHOST_FAKES    directory of the faulty fake modules (optional)
#   WXDHOST_FAILING_RANDOM  library that makes getrandom fail, for LD_PRELOAD (optional)
#   WXDHOST_WORK     scratch directory; the group's files are removed afterwards
#   WXDHOST_SANITIZED  set in sanitizer builds, whose runtime needs /proc
#
# The groups `devices` and `signals` need a private mount namespace (root and unshare): there
# they mount their own tmpfs, make their own device node and hide /proc from the tool, and never
# touch the machine's /dev. Elsewhere they say so and pass.
set -uo pipefail

group=$1
read -r -a runner <<<"${WXDHOST_RUNNER:-}"
tool=("${runner[@]}" "$WXDHOST_TOOL")
module=$WXDHOST_MODULE
data=$WXDHOST_DATA
fakes=${WXDHOST_FAKES:-}
suffix=.wxd
export WINEDEBUG=-all
windows=false
[ -n "${WXDHOST_RUNNER:-}" ] && windows=true

# Inside the namespace (see the end of the file) the work directory is already there.
if [ "${2:-}" != "--in-namespace" ]; then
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
  # Once in a CI run under load, Wine ended a refused run with status 1 and nothing on stderr, a
  # case that then passed in about a thousand runs here. A run without a word is made again,
  # under Wine only: a tool that truly fails silently fails the second time too.
  if $windows && [ "$got" -ne 0 ] && [ ! -s stderr.txt ]; then
    echo "note: $name: status $got and no stderr under Wine; run again"
    wx "$@" >stdout.txt 2>stderr.txt
    got=$?
  fi
  [ "$got" -eq "$status" ] || fail "$name: exit status $got, expected $status"
  grep -Eq -- "$pattern" stderr.txt || fail "$name: stderr lacks /$pattern/: $(head -n 3 stderr.txt)"
  if [ "$status" -eq 1 ] && [ "$(wc -l <stderr.txt)" -ne 1 ]; then
    fail "$name: stderr is not one line: $(cat stderr.txt)"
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

# Size of the version 2 file of an N-byte plaintext: the 92-byte header and its tag, the
# ciphertext padded with 1 to 8 bytes, and a 32-byte tag for each 64 KiB chunk.
v2size() { echo $((92 + $1 + 8 - $1 % 8 + 32 * ($1 / 65536 + 1))); }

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
cp "$data"/fixture.* "$data"/fixture-v2*.wxdh .
# Files from the repository arrive readable by all; key files that are should draw a warning.
chmod 600 fixture.key fixture.pass
printf 'ffeeddccbbaa99887766554433221100\n' >wrong.key
printf 'not the passphrase\n' >wrong.pass
chmod 600 wrong.key wrong.pass
K=(--key-file fixture.key)

case $group in
fixture)
  # Committed files: version 1 made by the first tool, version 2 under a key file and under a
  # passphrase. They decrypt the same on every target; version 1 with a warning.
  for f in fixture.wxdh fixture-v2.wxdh fixture-v2-pass.wxdh; do
    key=("${K[@]}")
    [ "$f" = fixture-v2-pass.wxdh ] && key=(--passphrase-file fixture.pass)
    rm -f out
    wx decrypt "${M[@]}" "${key[@]}" "$f" out 2>stderr.txt || fail "$f: decrypt: $(cat stderr.txt)"
    cmp -s out fixture.txt || fail "$f: plaintext differs"
    wx decrypt "${M[@]}" "${key[@]}" - - <"$f" >piped 2>/dev/null || fail "$f: pipe"
    cmp -s piped fixture.txt || fail "$f: plaintext through a pipe differs"
  done
  wx decrypt "${M[@]}" "${K[@]}" fixture.wxdh v1out 2>stderr.txt
  grep -q "fixture.wxdh is in format version 1, which carries no authentication" stderr.txt ||
    fail "version 1: no warning: $(cat stderr.txt)"
  refused "version 1 under a passphrase" 1 "version 1, which takes a key file" v1pass \
    decrypt "${M[@]}" --passphrase-file fixture.pass fixture.wxdh v1pass
  ;;

roundtrip)
  head -c 16 /dev/urandom >raw.key
  chmod 600 raw.key
  # Sizes around the block and the 64 KiB chunk, and a large one: tens of MiB, fewer under an
  # emulator, where every start of the tool is slow. The two key file forms take turns.
  large=${WXDHOST_LARGE_SIZE:-25165829}
  sizes=(0 1 7 8 9 65527 65528 65535 65536 65537 131072 200003 "$large")
  $windows && sizes=(0 7 8 65535 65536 65537 "$large")
  turn=0
  for n in "${sizes[@]}"; do
    head -c "$n" /dev/urandom >plain
    key=raw.key
    [ $((turn++ % 2)) -eq 1 ] && key=fixture.key
    rm -f cipher back
    wx encrypt "${M[@]}" --key-file "$key" plain cipher || fail "$n/$key: encrypt"
    [ "$(wc -c <cipher)" -eq "$(v2size "$n")" ] || fail "$n/$key: ciphertext size $(wc -c <cipher)"
    wx decrypt "${M[@]}" --key-file "$key" cipher back || fail "$n/$key: decrypt"
    cmp -s plain back || fail "$n/$key: round trip through files differs"
    if [ "$n" -eq 0 ] || [ "$n" -eq 65536 ] || [ "$n" -eq "$large" ]; then
      wx encrypt "${M[@]}" --key-file raw.key - - <plain |
        wx decrypt "${M[@]}" --key-file raw.key - - >back ||
        fail "$n: pipe round trip failed"
      cmp -s plain back || fail "$n: round trip through pipes differs"
    fi
  done
  # A passphrase from a file: only its first line counts.
  head -c 70000 /dev/urandom >plain
  printf 'two words\nignored\n' >pass
  printf 'two words\r\n' >pass.crlf
  chmod 600 pass pass.crlf
  rm -f cipher back
  wx encrypt "${M[@]}" --passphrase-file pass plain cipher || fail "passphrase: encrypt"
  wx decrypt "${M[@]}" --passphrase-file pass.crlf cipher back || fail "passphrase: decrypt"
  cmp -s plain back || fail "passphrase: round trip differs"
  ;;

format)
  # Every encryption has its own salt and IV, so no two files share keys or ciphertext.
  wx encrypt "${M[@]}" "${K[@]}" fixture.txt a || fail "encrypt a"
  wx encrypt "${M[@]}" "${K[@]}" fixture.txt b || fail "encrypt b"
  [ "$(head -c 8 a | od -An -tx1 | tr -d ' \n')" = "5758444802010000" ] || fail "header of a"
  [ "$(part a 40 12 | od -An -tx1 | tr -d ' \n')" = "000000000000000000000000" ] ||
    fail "a key file's header holds Argon2id parameters"
  [ "$(part a 8 32 | od -An -tx1)" != "$(part b 8 32 | od -An -tx1)" ] || fail "same salt twice"
  [ "$(part a 52 8 | od -An -tx1)" != "$(part b 52 8 | od -An -tx1)" ] || fail "same IV twice"
  cmp -s <(tail -c +93 a) <(tail -c +93 b) && fail "same ciphertext twice"
  # A passphrase file records its Argon2id parameters: 3 passes, 64 MiB, one lane.
  wx encrypt "${M[@]}" --passphrase-file fixture.pass fixture.txt p || fail "encrypt p"
  [ "$(part p 4 2 | od -An -tx1 | tr -d ' \n')" = "0202" ] || fail "passphrase kind"
  [ "$(part p 40 12 | od -An -tx1 | tr -d ' \n')" = "030000000000010001000000" ] ||
    fail "Argon2id parameters: $(part p 40 12 | od -An -tx1)"
  ;;

tamper)
  # A file of three chunks (two full, one of 18936 bytes), each record its ciphertext and tag.
  head -c 150000 /dev/urandom >plain
  wx encrypt "${M[@]}" "${K[@]}" plain f || fail "encrypt"
  wx encrypt "${M[@]}" "${K[@]}" plain other || fail "encrypt other"
  H=92 C=65568
  size=$(wc -c <f)
  [ "$size" -eq 150196 ] || fail "file size $size"
  c0() { part f $H $C; }
  c1() { part f $((H + C)) $C; }
  c2() { part f $((H + 2 * C)) $((size - H - 2 * C)); }
  # name:how. Every one is refused with one line and no OUT, however the change is made.
  cases=(
    "magic:flip 0" "version:flip 4" "key kind:flip 5" "flags:flip 6" "salt:flip 20"
    "Argon2id field:flip 44" "IV:flip 55" "header tag:flip 70" "first ciphertext byte:flip 92"
    "last byte of chunk 0:flip $((H + 65535))" "tag of chunk 0:flip $((H + 65536))"
    "middle chunk:flip $((H + C + 1000))" "last chunk:flip $((H + 2 * C + 5))"
    "last byte:flip $((size - 1))"
    "empty:cut 0" "inside the header:cut 50" "header without its tag:cut 60" "header only:cut $H"
    "inside chunk 0:cut $((H + 1000))" "chunk 0 without its tag:cut $((H + 65536))"
    "at a chunk boundary:cut $((H + C))" "at the next boundary:cut $((H + 2 * C))"
    "inside the last tag:cut $((size - 1))" "last tag missing:cut $((size - 32))"
    "a byte appended:append" "a chunk dropped:drop" "a chunk repeated:repeat"
    "chunks swapped:swap" "another file's header:header"
  )
  for entry in "${cases[@]}"; do
    name=${entry%%:*}
    how=${entry#*:}
    case $how in
    flip*) flip f "${how#flip }" t ;;
    cut*) head -c "${how#cut }" f >t ;;
    append) { cat f; printf 'x'; } >t ;;
    drop) { head -c $H f; c0; c2; } >t ;;
    repeat) { head -c $H f; c0; c0; c1; c2; } >t ;;
    swap) { head -c $H f; c1; c0; c2; } >t ;;
    header) { head -c $H other; c0; c1; c2; } >t ;;
    esac
    refused "$name" 1 "" out decrypt "${M[@]}" "${K[@]}" t out
  done
  # Wrong keys are refused every time, by the header's tag, never decrypted to garbage.
  for i in 1 2 3 4 5; do
    head -c 16 /dev/urandom >random.key
    chmod 600 random.key
    refused "random wrong key $i" 1 "f: wrong key, or the file's header is damaged" out \
      decrypt "${M[@]}" --key-file random.key f out
  done
  refused "wrong key, existing OUT" 1 "wrong key" fixture.txt decrypt "${M[@]}" --key-file wrong.key \
    --force fixture-v2.wxdh fixture.txt
  # Argon2id parameters that would take 32 GiB are refused before any memory is taken.
  { head -c 44 fixture-v2-pass.wxdh; printf '\000\000\000\002'; tail -c +49 fixture-v2-pass.wxdh; } >huge.wxdh
  refused "Argon2id asking for 32 GiB" 1 "huge.wxdh asks for Argon2id with 3 passes, 33554432 KiB" out \
    decrypt "${M[@]}" --passphrase-file fixture.pass huge.wxdh out
  refused "wrong passphrase" 1 "wrong passphrase" out \
    decrypt "${M[@]}" --passphrase-file wrong.pass fixture-v2-pass.wxdh out
  refused "passphrase for a key file" 1 "was encrypted under a key file" out \
    decrypt "${M[@]}" --passphrase-file fixture.pass fixture-v2.wxdh out
  refused "key file for a passphrase" 1 "was encrypted under a passphrase" out \
    decrypt "${M[@]}" "${K[@]}" fixture-v2-pass.wxdh out
  # Standard output gets verified chunks only: nothing of a damaged first chunk, and the two
  # chunks before a damaged last one.
  flip f $((H + 10)) t
  refused "first chunk to stdout" 1 "chunk 0 fails authentication" - decrypt "${M[@]}" "${K[@]}" t -
  [ "$(wc -c <stdout.txt)" -eq 0 ] || fail "first chunk to stdout: $(wc -c <stdout.txt) bytes"
  head -c $((size - 1)) f >t
  refused "cut last chunk to stdout" 1 "chunk 2" - decrypt "${M[@]}" "${K[@]}" t -
  cmp -s stdout.txt <(head -c 131072 plain) || fail "cut last chunk to stdout: not the first two chunks"
  ;;

keys)
  # keygen: 32 hexadecimal digits and a line end, for the owner only, never over a file.
  wx keygen new.key || fail "keygen"
  grep -Eqx '[0-9a-f]{32}' new.key && [ "$(wc -c <new.key)" -eq 33 ] || fail "keygen: $(cat new.key)"
  if ! $windows; then
    [ "$(stat -c %a new.key)" = 600 ] || fail "keygen: mode $(stat -c %a new.key)"
  fi
  wx keygen second.key && ! cmp -s new.key second.key || fail "keygen twice: the same key"
  refused "keygen over a file" 1 "cannot create new.key" new.key keygen new.key
  wx encrypt "${M[@]}" --key-file new.key fixture.txt c && wx decrypt "${M[@]}" --key-file new.key c d &&
    cmp -s d fixture.txt || fail "a generated key does not round-trip"
  # Key files: exactly 16 raw bytes or 32 hexadecimal digits with one optional line end.
  printf '%s' "$(head -c 15 /dev/zero | tr '\0' 'k')" >short.key
  printf 'password-123456\n' >text16.key
  printf 'gggggggggggggggggggggggggggggggg\n' >nonhex.key
  printf '000102030405060708090a0b0c0d0e0f00\n' >long.key
  printf '000102030405060708090a0b0c0d0e0f\n\n' >twolines.key
  : >empty.key
  for k in short text16 nonhex long twolines empty; do
    chmod 600 $k.key
    refused "$k key file" 1 "key file $k.key.*a key file holds 16 raw bytes or 32 hexadecimal digits" out \
      encrypt "${M[@]}" --key-file $k.key fixture.txt out
  done
  refused "missing key file" 1 "key file nokey: " out decrypt "${M[@]}" --key-file nokey fixture-v2.wxdh out
  printf '000102030405060708090A0B0C0D0E0F\r\n' >crlf.key
  head -c 16 /dev/urandom >raw.key
  chmod 600 crlf.key raw.key
  for k in crlf raw; do
    rm -f c d
    wx encrypt "${M[@]}" --key-file $k.key fixture.txt c 2>stderr.txt &&
      wx decrypt "${M[@]}" --key-file $k.key c d && cmp -s d fixture.txt || fail "$k key file"
    [ -s stderr.txt ] && fail "$k key file: $(cat stderr.txt)"
  done
  cmp -s <(wx decrypt "${M[@]}" --key-file crlf.key fixture-v2.wxdh - 2>/dev/null) fixture.txt ||
    fail "upper-case digits with CRLF are not the fixture's key"
  : >empty.pass
  printf '\nsecond line\n' >firstempty.pass
  chmod 600 empty.pass firstempty.pass
  refused "empty passphrase file" 1 "passphrase file empty.pass: the first line is empty" out \
    encrypt "${M[@]}" --passphrase-file empty.pass fixture.txt out
  refused "empty first line" 1 "the first line is empty" out \
    encrypt "${M[@]}" --passphrase-file firstempty.pass fixture.txt out
  if ! $windows; then
    # Readable by others: a warning, and the work is done.
    chmod 644 fixture.key
    rm -f out
    wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh out 2>stderr.txt || fail "readable key file"
    grep -q "warning: key file fixture.key can be read by others (mode 0644)" stderr.txt ||
      fail "readable key file: no warning: $(cat stderr.txt)"
    chmod 600 fixture.key
    # The terminal, through script(1): echo off, asked twice when encrypting, a mismatch refused.
    if command -v script >/dev/null; then
      term() {
        local input=$1
        shift
        { sleep 1; printf '%b' "$input"; sleep 3; } |
          script -qec "$(printf '%q ' "$WXDHOST_TOOL" "$@")" /dev/null >term.txt 2>&1
      }
      term 'tty words\ntty words\n' encrypt "${M[@]}" --passphrase fixture.txt tty.wxdh
      grep -q "Passphrase again:" term.txt || fail "terminal passphrase: no second prompt"
      grep -q "tty words" term.txt && fail "terminal passphrase: echoed"
      term 'tty words\n' decrypt "${M[@]}" --passphrase tty.wxdh back
      cmp -s back fixture.txt || fail "terminal passphrase: round trip: $(tr -d '\r' <term.txt)"
      term 'one\nother\n' encrypt "${M[@]}" --passphrase fixture.txt mismatch.wxdh
      [ -e mismatch.wxdh ] && fail "terminal passphrase: a mismatch was accepted"
      grep -q "the two passphrases differ" term.txt || fail "terminal passphrase: $(cat term.txt)"
      tool=(setsid "$WXDHOST_TOOL")
      refused "no terminal" 1 "--passphrase needs a terminal" notty \
        encrypt "${M[@]}" --passphrase fixture.txt notty
      tool=("$WXDHOST_TOOL")
    fi
  fi
  ;;

outputs)
  refused "existing OUT" 1 "fixture.txt exists; give --force to replace it" fixture.txt \
    decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh fixture.txt
  echo "old contents" >existing
  $windows || chmod 640 existing
  wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh existing || fail "--force"
  cmp -s existing fixture.txt || fail "--force: OUT not replaced"
  $windows || [ "$(stat -c %a existing)" = 640 ] || fail "--force: mode $(stat -c %a existing)"
  refused "IN as OUT" 1 "cannot write fixture-v2.wxdh: it is the input file" fixture-v2.wxdh \
    decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh fixture-v2.wxdh
  refused "IN as OUT by another path" 1 "it is the input file" fixture.txt \
    encrypt "${M[@]}" "${K[@]}" --force fixture.txt ../outputs/./fixture.txt
  mkdir dir
  refused "a directory" 1 "cannot write dir: it is a directory" dir \
    encrypt "${M[@]}" "${K[@]}" --force fixture.txt dir
  refused "missing directory" 1 "cannot create nodir/out: " nodir/out \
    encrypt "${M[@]}" "${K[@]}" fixture.txt nodir/out
  if ! $windows; then
    ln fixture.txt hardlink
    ln -s fixture.txt symlink
    refused "IN as OUT through a hard link" 1 "it is the input file" hardlink \
      encrypt "${M[@]}" "${K[@]}" --force fixture.txt hardlink
    refused "IN as OUT through a symbolic link" 1 "it is the input file" symlink \
      encrypt "${M[@]}" "${K[@]}" --force fixture.txt symlink
    # A new file gets the mode the umask gives; a symbolic link stays one, its target replaced.
    for mask in 022 077; do
      rm -f new
      (umask $mask && wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh new) || fail "umask $mask"
      expected=$(printf '%o' $((0666 & ~8#$mask)))
      [ "$(stat -c %a new)" = "$expected" ] || fail "umask $mask: mode $(stat -c %a new)"
    done
    echo "old" >target
    ln -s target link
    wx decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh link || fail "symbolic link OUT"
    [ -L link ] && cmp -s target fixture.txt || fail "symbolic link OUT: link or target wrong"
    ln -s missing dangling
    refused "dangling symbolic link" 1 "cannot write dangling: it is a symbolic link to nothing" \
      dangling decrypt "${M[@]}" "${K[@]}" --force fixture-v2.wxdh dangling
    # Not regular files: written in place, never replaced.
    mkfifo fifo
    cat fifo >from-fifo &
    reader=$!
    wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh fifo || fail "FIFO OUT"
    wait $reader
    [ -p fifo ] && cmp -s from-fifo fixture.txt || fail "FIFO OUT: the reader got $(wc -c <from-fifo) bytes"
    wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh /dev/stdout >from-stdout || fail "/dev/stdout"
    cmp -s from-stdout fixture.txt || fail "/dev/stdout: wrong bytes"
    if command -v script >/dev/null; then
      script -qec "$(printf '%q ' "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" fixture.txt -)" \
        /dev/null >term.txt 2>&1
      grep -q "will not write ciphertext to a terminal (standard output)" term.txt ||
        fail "terminal OUT: $(cat term.txt)"
    fi
    # Durable at exit 0: the data is synced before its name appears, and the directory after.
    if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
      for force in "" --force; do
        rm -f trace.txt
        [ -z "$force" ] && rm -f synced
        # LeakSanitizer cannot run under ptrace: off for this run alone (the sanitizer builds).
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
          strace -f -e trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat -o trace.txt \
          "$WXDHOST_TOOL" decrypt "${M[@]}" "${K[@]}" $force fixture-v2.wxdh synced || fail "strace run"
        order=$(grep -oE '(fsync|fdatasync)\(|(rename|renameat2?|link|linkat)\(.*"synced"' trace.txt |
          sed -E 's/^(fsync|fdatasync)\(/sync/; s/^(rename|link).*/name/' | tr '\n' ' ')
        [[ "$order" == *"sync name sync "* ]] || fail "durability ${force:-new file}: $order"
      done
    fi
    # While a run goes on, nothing with a name stands beside OUT: the file is unnamed until done.
    mkfifo slow
    wx encrypt "${M[@]}" "${K[@]}" slow slow.wxdh &
    pid=$!
    exec 3>slow
    head -c 100000 /dev/zero >&3
    sleep 0.3
    if [ -e slow.wxdh ] || compgen -G "slow.wxdh.tmp-*" >/dev/null; then fail "a name appeared before the end"; fi
    exec 3>&-
    wait $pid || fail "slow encrypt"
    [ -e slow.wxdh ] || fail "slow encrypt: no OUT"
  fi
  ;;

devices | signals)
  if [ "${2:-}" != "--in-namespace" ]; then
    if $windows || [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
      echo "$group: skipped, no private mount namespace here (needs root and unshare)"
      exit 0
    fi
    if [ "$group" = signals ] && [ -n "${WXDHOST_SANITIZED:-}" ]; then
      echo "$group: skipped, a sanitizer's runtime cannot work without /proc"
      exit 0
    fi
    unshare -m --propagation private bash "$0" "$group" --in-namespace
    exit $?
  fi
  # A tmpfs of our own; over /proc another, empty one, so the tool must use a named temporary file.
  mkdir ns
  mount -t tmpfs -o size=1m,mode=755 wxdhost-test ns || { echo "cannot mount a tmpfs"; exit 1; }
  if [ "$group" = devices ]; then
    mknod ns/null c 1 3
    wx decrypt "${M[@]}" "${K[@]}" fixture-v2.wxdh ns/null || fail "device OUT"
    [ -c ns/null ] || fail "device OUT: no longer a character device"
    # Disk full, with an unnamed and with a named temporary file: the system's message names OUT
    # and nothing is left behind.
    head -c 3000000 /dev/urandom >big
    procs=(kept hidden)
    # A sanitizer's runtime cannot work without /proc.
    [ -n "${WXDHOST_SANITIZED:-}" ] && procs=(kept)
    for proc in "${procs[@]}"; do
      [ $proc = hidden ] && mount -t tmpfs none /proc
      refused "disk full ($proc /proc)" 1 "cannot write ns/big.wxdh: No space left on device" ns/big.wxdh \
        encrypt "${M[@]}" "${K[@]}" big ns/big.wxdh
      [ "$(ls ns)" = null ] || fail "disk full ($proc /proc): left $(ls ns)"
    done
  else
    mount -t tmpfs none /proc
    # Stopped by a signal halfway through, the tool removes its temporary file and ends as the
    # signal ends it; a signal it inherited as ignored stays ignored.
    # Background jobs of a script start with SIGINT and SIGQUIT ignored; env puts back the
    # default for all but the case that keeps an ignored SIGINT.
    for sig in HUP INT QUIT TERM PIPE ALRM USR1 USR2 ignored-INT; do
      rm -f ns/slow
      mkfifo ns/slow
      signals=(--default-signal)
      [ $sig = ignored-INT ] && signals=(--default-signal --ignore-signal=INT)
      env "${signals[@]}" "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" ns/slow ns/out 2>/dev/null &
      pid=$!
      exec 3>ns/slow
      head -c 100000 /dev/zero >&3
      sleep 0.3
      compgen -G "ns/out.tmp-*" >/dev/null || fail "$sig: no temporary file while running"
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
  fi
  # The namespace's mounts go with it.
  ;;

modules)
  f=$fakes/fake_
  refused "module not found" 1 "cannot load none.wxd" out encrypt --module none.wxd "${K[@]}" fixture.txt out
  refused "not a module" 1 "cannot load fixture.txt" out encrypt --module fixture.txt "${K[@]}" fixture.txt out
  refused "missing export" 1 "lacks export IDEA_DecryptBuffer" out \
    encrypt --module "${f}missing_export$suffix" "${K[@]}" fixture.txt out
  refused "context size" 1 "reports block 8, key 16, IV 8 and context 120 bytes; wxdhost needs 8, 16, 8 and 112" out \
    encrypt --module "${f}context_size$suffix" "${K[@]}" fixture.txt out
  refused "failing self-test" 1 "fails its self-test" out decrypt --module "${f}self_test$suffix" "${K[@]}" fixture-v2.wxdh out
  # An identity module whose self-test says yes, refused by the tool's own known answer.
  refused "identity module" 1 "fails the tool's known-answer test" out \
    encrypt --module "${f}identity$suffix" "${K[@]}" fixture.txt out
  # The module is refused before the key file is even read.
  refused "module before key" 1 "fails its self-test" out \
    decrypt --module "${f}self_test$suffix" --key-file nokey fixture-v2.wxdh out
  refused "no IV callback" 1 "did not call IvFillProc" out \
    encrypt --module "${f}no_iv_callback$suffix" "${K[@]}" fixture.txt out
  refused "IV callback for 4096 bytes" 1 "called IvFillProc for 4096 bytes; an IV has 8" out \
    encrypt --module "${f}iv_count$suffix" "${K[@]}" fixture.txt out
  if [ -n "${WXDHOST_FAILING_RANDOM:-}" ]; then
    run_env=("LD_PRELOAD=$WXDHOST_FAILING_RANDOM")
    refused "failing random generator" 1 "getrandom failed" out \
      encrypt "${M[@]}" "${K[@]}" fixture.txt out
    run_env=()
  fi
  # A bare name is the file in the current folder (or beside the tool), never one found along a
  # search path: an identity module planted there as "planted.wxd" is not loaded.
  mkdir plant
  cp "${f}identity$suffix" plant/planted.wxd
  if $windows; then
    run_env=("WINEPATH=$(winepath -w plant 2>/dev/null || echo plant)")
  else
    run_env=("LD_LIBRARY_PATH=$PWD/plant")
  fi
  refused "module along the search path" 1 "cannot load planted.wxd" out \
    encrypt --module planted.wxd "${K[@]}" fixture.txt out
  run_env=()
  cp "$module" here.wxd
  wx encrypt --module here.wxd "${K[@]}" fixture.txt out || fail "module by a bare name in the current folder"
  ;;

commands)
  ran "info" "name +IDEA/CBC WEXA Driver 2.0" info "${M[@]}"
  grep -Eq "block size +8 bytes" stdout.txt && grep -Eq "context size +112 bytes" stdout.txt &&
    grep -Eq "IV size +8 bytes" stdout.txt && grep -Eq "key size +16 bytes" stdout.txt ||
    fail "info: sizes: $(cat stdout.txt)"
  ran "info, default module" "name +IDEA/CBC WEXA Driver 2.0" info
  ran "selftest" "self-test passed" selftest "${M[@]}"
  ran "check" "^[0-9]+ passed, 0 failed" check "${M[@]}"
  ran "bench" "^ +1 MiB +[0-9.]+ +[0-9.]+$" bench "${M[@]}" --seconds 0.01
  [ "$(grep -cE '^ +(64 B|1 KiB|64 KiB|1 MiB) +[0-9.]+ +[0-9.]+$' stdout.txt)" -eq 4 ] ||
    fail "bench: table: $(cat stdout.txt)"
  if [ -n "$fakes" ]; then
    ran "info, fake" "context size +120 bytes" info --module "${fakes}/fake_context_size$suffix"
    wx selftest --module "${fakes}/fake_self_test$suffix" >stdout.txt 2>&1
    [ $? -eq 1 ] && grep -q "self-test failed" stdout.txt || fail "selftest of a failing module"
    wx check --module "${fakes}/fake_self_test$suffix" 2>&1 | tr -d '\r' >stdout.txt
    [ "${PIPESTATUS[0]}" -eq 1 ] && tail -n 1 stdout.txt | grep -Eq '^[0-9]+ passed, [1-9][0-9]* failed$' ||
      fail "check of a faulty module: $(tail -n 1 stdout.txt)"
  fi
  # File names outside any ANSI code page, on every system.
  cp fixture.txt "päß€ 文.txt"
  wx encrypt "${M[@]}" "${K[@]}" "päß€ 文.txt" "ñ€.wxdh" && wx decrypt "${M[@]}" "${K[@]}" "ñ€.wxdh" "back ✓" &&
    cmp -s "back ✓" fixture.txt || fail "Unicode file names"
  ;;

usage)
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
  ;;

*)
  echo "unknown group $group"
  exit 2
  ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$group: $failures failed"
  exit 1
fi
echo "$group: all passed"
