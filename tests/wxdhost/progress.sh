#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.progress: the progress line on stderr: forced with --progress, absent when not asked
# and stderr is no terminal, shown on a terminal (script(1)) once the work lasts a second and
# cleared at the end, and cleared before an error so that the two never share a line.
source "$(dirname "$0")/lib.sh"

head -c 3000000 /dev/urandom >plain
wx encrypt "${M[@]}" "${K[@]}" plain cipher 2>/dev/null || fail "encrypt plain"

# Forced, onto a file: the size known, so the share and the time left; the closing figures end
# in a line end, and the work is done as without it.
wx encrypt "${M[@]}" "${K[@]}" --progress plain forced.wxdh 2>stderr.txt || fail "--progress: encrypt"
tr '\r' '\n' <stderr.txt | grep -Eq '^wxdhost: [0-9.]+ of 3\.0 MB \([0-9]+%\), [0-9.]+ MB/s, [0-9:]+ left' ||
  fail "--progress: no line with the share and the time left: $(tr '\r' '|' <stderr.txt)"
tr '\r' '\n' <stderr.txt | grep -v '^$' | tail -n 1 | grep -Eq '^wxdhost: 3\.0 of 3\.0 MB \(100%\), [0-9.]+ MB/s, [0-9:]+ in all *$' ||
  fail "--progress: no closing figures: $(tr '\r' '|' <stderr.txt)"
[ "$(tail -c 1 stderr.txt | od -An -c | tr -d ' ')" = '\n' ] || fail "--progress: the line has no end"
wx decrypt "${M[@]}" "${K[@]}" forced.wxdh back 2>/dev/null && cmp -s plain back ||
  fail "--progress: the file differs"
# Forced, with no size known (a pipe): bytes and MB/s only.
rm -f back
cat cipher | wx decrypt "${M[@]}" "${K[@]}" --progress - back 2>stderr.txt || fail "--progress: decrypt a pipe"
tr '\r' '\n' <stderr.txt | grep -Eq '^wxdhost: [0-9.]+ MB, [0-9.]+ MB/s' ||
  fail "--progress from a pipe: $(tr '\r' '|' <stderr.txt)"
tr '\r' '\n' <stderr.txt | grep -q '%' && fail "--progress from a pipe: a share of an unknown size"

# Not asked and stderr no terminal: nothing, even for work that lasts over a second.
rm -f back
{ head -c 1000000 cipher; sleep 1.5; tail -c +1000001 cipher; } |
  wx decrypt "${M[@]}" "${K[@]}" - back 2>stderr.txt || fail "slow pipe: decrypt"
[ -s stderr.txt ] && fail "progress shown on a stderr that is no terminal: $(tr '\r' '|' <stderr.txt)"
cmp -s plain back || fail "slow pipe: the file differs"

# stderr a terminal, through script(1): input that arrives over more than a second.
if ! $windows && command -v script >/dev/null; then
  flip cipher 2000000 tampered
  # on_terminal FILE ARGS...: the tool with FILE arriving in two parts 2 s apart (so that the
  # second comes over a second after the tool began, even if it was slow to start), its stdout
  # and stderr on script's terminal, recorded in term.txt.
  on_terminal() {
    local file=$1
    shift
    printf '{ head -c 1000000 %q; sleep 2; tail -c +1000001 %q; } | %s\n' "$file" "$file" \
      "$(printf '%q ' "$WXDHOST_TOOL" "$@")" >slow.sh
    script -qec "bash slow.sh" /dev/null </dev/null >term.txt 2>&1
  }
  # segments: what the terminal got, cut at every carriage return and line end.
  segments() { tr '\r' '\n' <term.txt; }
  rm -f back
  on_terminal cipher decrypt "${M[@]}" "${K[@]}" - back
  cmp -s plain back || fail "terminal: the file differs: $(tr '\r' '|' <term.txt)"
  segments | grep -Eq '^wxdhost: [0-9.]+ MB, [0-9.]+ MB/s' ||
    fail "terminal: no progress line: $(tr '\r' '|' <term.txt)"
  # Cleared at the end: the last thing written is the line blanked out, the cursor at its start.
  segments | grep -v '^$' | tail -n 1 | grep -Eq '^ {20,}$' ||
    fail "terminal: the line was not cleared: $(tr '\r' '|' <term.txt)"
  # Work done within a second (a small file, well within it even on a loaded machine) shows
  # nothing on a terminal either.
  head -c 100000 plain >small
  rm -f back
  script -qec "$(printf '%q ' "$WXDHOST_TOOL" encrypt "${M[@]}" "${K[@]}" small back)" /dev/null \
    </dev/null >term.txt 2>&1
  [ -s back ] || fail "terminal: the small file was not encrypted: $(tr '\r' '|' <term.txt)"
  segments | grep -q 'MB/s' && fail "terminal: progress for work of less than a second: $(tr '\r' '|' <term.txt)"
  rm -f back
  on_terminal cipher decrypt "${M[@]}" "${K[@]}" --no-progress - back
  segments | grep -q 'MB/s' && fail "terminal: --no-progress showed progress: $(tr '\r' '|' <term.txt)"
  # A failure after the line was shown: the line is blanked out before the message, which then
  # stands alone.
  rm -f back
  on_terminal tampered decrypt "${M[@]}" "${K[@]}" - back
  [ -e back ] && fail "terminal: a tampered file was decrypted"
  segments | grep -q 'MB/s' || fail "terminal: no progress before the failure: $(tr '\r' '|' <term.txt)"
  awk 'BEGIN { RS = "[\r\n]" }
       /^wxdhost: / && !/MB\/s/ { found = 1; ok = (prev ~ /^ +$/ && length(prev) >= shown); exit }
       /MB\/s/ { shown = length($0) }
       { prev = $0 }
       END { exit !(found && ok) }' term.txt ||
    fail "terminal: the error shares a line with the progress: $(tr '\r' '|' <term.txt)"

  # Every other way out once the line is shown takes it away too, so that the shell's prompt
  # (or a message) starts a line of its own: after the last progress line comes the line
  # blanked out, the cursor at its start.
  # ended_cleared NAME: term.txt shows the line, and then its blanking.
  ended_cleared() {
    awk 'BEGIN { RS = "[\r\n]" }
         /MB\/s/ { shown = length($0); after = 0; seen = 1; next }
         seen && !after && $0 != "" { after = 1; ok = ($0 ~ /^ +$/ && length($0) >= shown) }
         END { exit !(seen && ok) }' term.txt ||
      fail "terminal: $1: the progress line stands: $(tr '\r' '|' <term.txt)"
  }
  # run_on_terminal SCRIPT: SCRIPT's commands in a bash on script's terminal, into term.txt.
  run_on_terminal() {
    printf '%s\n' "$1" >ways.sh
    script -qec "bash ways.sh" /dev/null </dev/null >term.txt 2>&1
  }
  decrypting=$(printf '%q ' "$WXDHOST_TOOL" decrypt "${M[@]}" "${K[@]}")
  slow_cipher='{ head -c 1000000 cipher; sleep 2; tail -c +1000001 cipher; }'
  # A reader that closes early: SIGPIPE ends the tool.
  run_on_terminal "$slow_cipher | $decrypting - - | head -c 1500000 >/dev/null"
  ended_cleared "a reader that closed early"
  # The same with SIGPIPE ignored: the write fails, and the message stands alone.
  run_on_terminal "trap '' PIPE; $slow_cipher | $decrypting - - | head -c 1500000 >/dev/null"
  ended_cleared "a failed write"
  grep -q 'wxdhost: .*standard output' term.txt ||
    fail "terminal: a failed write: no message: $(tr '\r' '|' <term.txt)"
  # A signal: the handler takes the line away before the process ends.
  run_on_terminal "{ head -c 1000000 cipher; sleep 1.5; tail -c +1000001 cipher | head -c 500000; sleep 5; } |
    $decrypting - back & sleep 3; kill -TERM \$!; wait"
  ended_cleared "SIGTERM"
  [ -e back ] && fail "terminal: SIGTERM left OUT"
fi

finish
