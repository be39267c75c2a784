#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wxdhost.readme: the README as a new user meets it. It opens with the two commands, the first
# setting up only what the demo needs and the second what every test needs, and CI runs the
# second; its Quick start, pasted into a shell in an empty folder, runs line by line without a
# failure, the passphrase typed on a terminal (script(1)).
source "$(dirname "$0")/lib.sh"

readme=$WXDHOST_SOURCE/README.md

# The first code block, and what CI runs.
first=$(awk '/^```/ { if (inside) exit; inside = 1; next } inside' "$readme")
[ "$first" = "$(printf '%s\n' \
  '.ci/install --demo && scripts/demo    # set up what the module and the tool need, build them, show them at work' \
  '.ci/install && scripts/test           # set up everything, build every target and run every test')" ] ||
  fail "the README does not open with the demo's and the tests' commands: $first"
grep -Eq '^bash \.ci/install$' "$WXDHOST_SOURCE/.ci/run" && grep -Eq '^bash scripts/test$' "$WXDHOST_SOURCE/.ci/run" ||
  fail ".ci/run does not run the README's test command"
grep -q -- '--demo) demo=true' "$WXDHOST_SOURCE/.ci/install" || fail ".ci/install has no --demo"

# The Quick start's block, run as pasted: every line in turn, stopping at the first failure.
awk '/^## Quick start/ { section = 1; next } section && /^```/ { if (inside) exit; inside = 1; next }
     inside' "$readme" >quickstart.sh
[ -s quickstart.sh ] || fail "no Quick start block in the README"
if command -v script >/dev/null; then
  mkdir fresh
  printf 'set -e\ncd fresh\nexport PATH=%q:"$PATH"\n' "$(dirname "$WXDHOST_TOOL")" >run.sh
  cat quickstart.sh >>run.sh
  # The passphrase, typed once each prompt is there.
  : >term.txt
  {
    for prompt in 'Passphrase: ' 'Passphrase again: '; do
      for _ in $(seq 300); do
        grep -q "$prompt" term.txt && break
        sleep 0.1
      done
      sleep 0.2
      printf 'quick start words\n'
    done
    sleep 1
  } | script -qec "bash -x run.sh" /dev/null >>term.txt 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "the Quick start stopped (status $status): $(tr -d '\r' <term.txt | tail -n 5)"
  for file in my.key notes.wxdh copy.txt photos.tar.wxdh restored/photos/notes.txt notes.pass.wxdh; do
    [ -s "fresh/$file" ] || fail "the Quick start made no $file"
  done
  cmp -s fresh/copy.txt fresh/notes.txt || fail "the Quick start's copy differs from its notes"
  printf 'quick start words\n' >words.pass
  chmod 600 words.pass
  wx decrypt --module "$module" --passphrase-file words.pass fresh/notes.pass.wxdh - 2>stderr.txt |
    cmp -s - fresh/notes.txt ||
    fail "the Quick start's passphrase file does not decrypt: $(cat stderr.txt)"
else
  echo "note: script(1) is not installed; the Quick start was not run"
fi

finish
