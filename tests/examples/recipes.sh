#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The host of docs/host-abi.md ("A host in C, step by step") as the page gives it: its C blocks
# in order make one file, built with the page's own compile line for this target and -Werror,
# then run beside the build's module, from another folder.
#   recipes.sh DOC LINE CC SOURCE MODULE WORK [RUNNER...]
# LINE: the compile line's first word on the page (cc, i686-w64-mingw32-gcc); CC: the compiler
# that stands for it; SOURCE: the source tree, which stands for PREFIX (PREFIX/include);
# RUNNER: the emulator's command, Wine for Windows.
set -uo pipefail
doc=$1 line=$2 cc=$3 source=$4 module=$5 work=$6
shift 6
runner=("$@")

rm -rf "$work"
mkdir -p "$work/bin" "$work/elsewhere"
cd "$work" || exit 1

section=$(awk '/^## A host in C/ { inside = 1; next } inside && /^## / { exit } inside' "$doc")
[ -n "$section" ] || { echo "FAIL: $doc has no section 'A host in C'"; exit 1; }
awk '/^```c$/ { code = 1; next } /^```/ { code = 0 } code' <<<"$section" >bin/host.c
[ -s bin/host.c ] || { echo "FAIL: no C block in the section"; exit 1; }
compile=$(awk -v first="$line" '/^```sh$/ { sh = 1; next } /^```/ { sh = 0 }
                                sh && $1 == first { print; exit }' <<<"$section")
[ -n "$compile" ] || { echo "FAIL: no compile line starting with $line in the section"; exit 1; }

# The page's words, with the build's compiler for the first and the source tree for PREFIX.
read -r -a words <<<"$compile"
words[0]=$cc
for i in "${!words[@]}"; do words[i]=${words[i]/PREFIX/$source}; done
echo "${words[*]} -Werror"
(cd bin && "${words[@]}" -Werror) || { echo "FAIL: the page's host does not build warning-free"; exit 1; }
cp "$module" bin/

# From another folder, so that only the program's own folder can have given the module.
program=$(ls bin/host bin/host.exe 2>/dev/null | head -n 1)
(cd elsewhere && "${runner[@]}" "../$program") >run.txt 2>&1
status=$?
cat run.txt
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || { echo "FAIL: the page's host ended with status $status"; exit 1; }
grep -q '^driver: IDEA/CBC WEXA Driver 2.0' run.txt || { echo "FAIL: no driver name"; exit 1; }
grep -q '^one block encrypted under a fresh IV' run.txt || { echo "FAIL: no block encrypted"; exit 1; }
echo "recipes: ok"
