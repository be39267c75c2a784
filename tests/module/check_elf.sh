#!/bin/sh
# SPDX-License-Identifier: MIT
# check_elf.sh MODULE - checks that an ELF driver module is self-contained, from the file:
# no library needed, no symbol left to resolve, exactly the seven exports, no writable
# data, no relocation but base adjustments, and a block transform without any branch or
# call (x86, AArch64 and s390x code). READELF, NM and OBJDUMP name the tools when the
# defaults do not fit (a cross objdump for another machine's code).
# Prints one line per failure; exits with 1 if there was any.
set -u

if [ "$#" -ne 1 ]; then
  echo "usage: check_elf.sh MODULE" >&2
  exit 2
fi
module=$1
READELF=${READELF:-readelf}
NM=${NM:-nm}
OBJDUMP=${OBJDUMP:-objdump}

failures=0
fail() {
  echo "$module: $*"
  failures=$((failures + 1))
}

header=$("$READELF" -h "$module") || exit 1
case $header in
  *ELF64*) pointer=8 ;;
  *) pointer=4 ;;
esac
case $header in
  *AArch64*) machine=aarch64 ;;
  *S/390*) machine=s390x ;;
  *) machine=x86 ;;
esac

# Imports and load-time patching of code.
dynamic=$("$READELF" -d -W "$module")
needed=$(printf '%s\n' "$dynamic" | grep '(NEEDED)')
[ -z "$needed" ] || fail "needs libraries: $(printf '%s\n' "$needed" | sed 's/.*\[\(.*\)\]/\1/' | tr '\n' ' ')"
if printf '%s\n' "$dynamic" | grep -q 'TEXTREL'; then fail "has text relocations"; fi

undefined=$("$NM" -D --undefined-only "$module")
[ -z "$undefined" ] || fail "undefined symbols: $(printf '%s\n' "$undefined" | awk '{print $NF}' | tr '\n' ' ')"

# Exactly the seven exports.
exports=$("$NM" -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ')
want="IDEA_CreateWorkContext IDEA_DecryptBuffer IDEA_DestroyWorkContext IDEA_EncryptBuffer IDEA_GetDriverInfo IDEA_ResetWorkContext IDEA_SelfTest "
[ "$exports" = "$want" ] || fail "exports [$exports], want [$want]"

# No writable data: the only data with an address in it is the pointer to the driver name,
# which the loader adjusts and then write-protects (.data.rel.ro).
"$READELF" -S -W "$module" | sed -n 's/^ *\[ *[0-9]*\] *//p' | {
  status=0
  while read -r name type address offset size rest; do
    bytes=$((0x$size))
    case $name in
      .data | .bss | .tdata | .tbss | .init_array | .fini_array | .ctors | .dtors)
        if [ "$bytes" -ne 0 ]; then
          echo "$module: section $name holds $bytes bytes"
          status=1
        fi ;;
      .data.rel.ro)
        if [ "$bytes" -ne "$pointer" ]; then
          echo "$module: section .data.rel.ro holds $bytes bytes, want one pointer ($pointer)"
          status=1
        fi ;;
    esac
  done
  exit $status
} || failures=$((failures + 1))

# Relocations: base adjustments only, and the load-time choice of an implementation.
others=$("$READELF" -r -W "$module" | awk '$3 ~ /^R_/ && $3 !~ /_(IRELATIVE|RELATIVE)$/ {print $3}' | sort -u | tr '\n' ' ')
[ -z "$others" ] || fail "relocations other than RELATIVE and IRELATIVE: $others"

# The block transform (every variant of it) and modMul, if the compiler kept it out of
# line: straight-line code, no conditional jump, no call, no jump out of the function.
# Each machine names them its own way: x86 jcc, loop, call, jmp; AArch64 b.cond, cbz,
# tbz, bl, blr, b, br; s390x brc and its j<cond> forms, compare-and-branch, brct, bras,
# basr, j, jg, and br, which is a return only through %r14.
report=$("$OBJDUMP" -d -w --no-show-raw-insn "$module" | awk -v machine="$machine" '
  /^[0-9a-f]+ <.*>:$/ {
    name = $2; sub(/^</, "", name); sub(/>:$/, "", name)
    checked = name ~ /transformBlock|modMul/
    if (checked) seen++
    next
  }
  checked && /^ +[0-9a-f]+:\t/ {
    insn = $0; sub(/^ +[0-9a-f]+:\t/, "", insn)
    split(insn, word, /[ \t]+/)
    i = 1
    while (word[i] ~ /^(notrack|bnd|rep|repz|repnz|lock|data16|addr32|cs|ds|ss|es)$/) i++
    m = word[i]
    inside = index(insn, "<" name) != 0
    if (machine == "aarch64") {
      conditional = m ~ /^b\./ || m ~ /^(cbz|cbnz|tbz|tbnz)$/
      call = m ~ /^(bl|blr)/
      out = (m == "b" && !inside) || m ~ /^br/
    } else if (machine == "s390x") {
      conditional = m ~ /^(brc|brcl|bc|bcr|brct|brctg|brxh|brxle)$/ || m ~ /^jg?[a-z]+$/ && m !~ /^jg?$/ ||
                    m ~ /^c(l)?(g)?(r|i|rb|ib)?j/
      call = m ~ /^(bras|brasl|basr|bas)$/
      out = ((m == "j" || m == "jg") && !inside) || (m == "br" && word[i + 1] != "%r14")
    } else {
      conditional = m ~ /^j/ && m !~ /^jmp/ || m ~ /^loop/
      call = m ~ /^call/
      out = m ~ /^jmp/ && !inside
    }
    if (conditional) print name ": conditional jump: " insn
    else if (call) print name ": call: " insn
    else if (out) print name ": jump out: " insn
  }
  END { if (seen == 0) print "no function named transformBlock in the symbol table" }')
if [ -n "$report" ]; then
  printf '%s\n' "$report" | while read -r line; do echo "$module: $line"; done
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "$module: self-contained"
