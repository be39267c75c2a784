#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_pe.sh - proves from the image alone that the Windows module has the frame a host
# relies on: usage: check_pe.sh MODULE [OBJDUMP]
#
# A DLL, PE32 for i386 or PE32+ for x86-64, whose export directory names "IDEA.wxd" and
# holds the seven exports by name at ordinals 1..7 (base 1); no imported DLL; an entry
# point that returns 1 (on i386 removing its three stdcall arguments); exports in the
# caller-cleans convention (a plain ret); no runtime helper linked in; no writable
# section with data of ours; base relocations only for constant addresses, the driver
# name's among them. On x86-64 the function table (.pdata, .xdata) stays, read-only:
# Windows walks every frame of that platform through it.
#
# It runs on the build machine with the cross objdump, never under Wine. Prints one
# line per failed check, then "N passed, M failed"; exits 1 when any check failed.
set -uo pipefail

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
  echo "usage: check_pe.sh MODULE [OBJDUMP]" >&2
  exit 2
fi
module=$1
objdump=${2:-i686-w64-mingw32-objdump}
if ! command -v "$objdump" >/dev/null 2>&1; then
  echo "$objdump not found (binutils-mingw-w64-i686)" >&2
  exit 2
fi
if [ ! -f "$module" ]; then
  echo "no such module: $module" >&2
  exit 2
fi

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}

headers=$("$objdump" -p "$module")
# The image's form decides the names and sizes the checks expect.
if grep -q 'file format pei-x86-64' <<<"$headers"; then
  pe64=1
  symbol_prefix=""          # x86-64 symbols carry no leading underscore
  entry_symbol=IDEA_DllEntry
  entry_return=ret          # one convention: the caller owns the arguments
  address_bytes=8
  fixup_type=DIR64
  import_terminator=24      # the 20-byte null descriptor, padded to 8 bytes
else
  pe64=0
  symbol_prefix=_
  entry_symbol=_IDEA_DllEntry@12
  entry_return='ret $0xc'  # stdcall: the entry removes its 12 argument bytes
  address_bytes=4
  fixup_type=HIGHLOW
  import_terminator=20
fi
sections=$("$objdump" -h "$module")
disassembly=$("$objdump" -d "$module")
symbols=$("$objdump" -t "$module")

exports=(IDEA_GetDriverInfo IDEA_SelfTest IDEA_CreateWorkContext IDEA_ResetWorkContext
  IDEA_DestroyWorkContext IDEA_EncryptBuffer IDEA_DecryptBuffer)
driver_name="IDEA/CBC WEXA Driver 2.0"

header_field() {  # the value after a field name of the optional header
  awk -v f="$1" '$1 == f { print $2; exit }' <<<"$headers"
}
image_base=$((0x$(header_field ImageBase)))

# The instructions of one function of the disassembly, "ADDRESS<TAB>MNEMONIC OPERANDS",
# from its label to the next one, without the alignment padding behind it.
function_body() {
  awk -v label="<$1>:" '
    $2 == label { inside = 1; next }
    inside && /^[0-9a-f]+ </ { exit }
    inside && /^ *[0-9a-f]+:\t/ {
      split($0, part, "\t")
      if (part[3] == "") next            # continuation of a long encoding
      insn = part[3]
      sub(/ +$/, "", insn)
      gsub(/  +/, " ", insn)
      if (insn ~ /^(nop|xchg %ax,%ax|lea 0x0\(%esi(,%eiz,1)?\),%esi|lea 0x0\(%edi(,%eiz,1)?\),%edi|lea %cs:0x0\(%esi(,%eiz,1)?\),%esi)$/) next
      if (insn ~ /^(data16 )*(cs )?nop[wl]? /) next  # the padding of x86-64 code
      address = part[1]
      sub(/^ */, "", address)
      sub(/:$/, "", address)
      print address "\t" insn
    }' <<<"$disassembly"
}

function_address() {  # address of a function label, as a number
  local hex
  hex=$(awk -v label="<$1>:" '$2 == label { print $1; exit }' <<<"$disassembly")
  [ -n "$hex" ] && echo $((0x$hex))
}

# COUNT bytes at a virtual address, as a hex string in memory order.
bytes_at() {
  local start=$1 count=$2
  "$objdump" -s --start-address="$start" --stop-address=$((start + count)) "$module" |
    awk 'match($0, /^ [0-9a-f]+ /) { s = substr($0, RLENGTH + 1, 35); gsub(/ /, "", s); printf "%s", s }'
}

address_at() {  # the little-endian address (4 or 8 bytes, as the image's) at a virtual address
  local b value="" i
  b=$(bytes_at "$1" "$address_bytes")
  [ ${#b} -eq $((2 * address_bytes)) ] || return 1
  for ((i = 2 * address_bytes - 2; i >= 0; i -= 2)); do value+=${b:i:2}; done
  echo $((0x$value))
}

# Sections as "NAME VMA SIZE FLAGS" lines; flags joined by commas.
section_table=$(awk '
  /^ *[0-9]+ \./ { name = $2; size = $3; vma = $4; getline; gsub(/ /, "", $0)
                   print name, vma, size, $0 }' <<<"$sections")

section_of() {  # the section holding a virtual address, or nothing
  local address=$1 name vma size flags
  while read -r name vma size flags; do
    if ((address >= 0x$vma && address < 0x$vma + 0x$size)); then
      echo "$name $flags"
      return
    fi
  done <<<"$section_table"
}

# --- The image: PE32 for i386 or PE32+ for x86-64, a DLL.
if ((pe64)); then
  check "optional header magic 020b (PE32+)" grep -Eq '^Magic[[:space:]]+020b' <<<"$headers"
else
  check "PE32 image for i386" grep -q 'file format pei-i386' <<<"$headers"
  check "optional header magic 010b (PE32)" grep -Eq '^Magic[[:space:]]+010b' <<<"$headers"
fi
check "DLL flag in the characteristics" grep -Eq '^[[:space:]]+DLL$' <<<"$headers"

# --- Export directory: module name, base, and each name at its ordinal.
check "export directory names the module IDEA.wxd" \
  grep -Eq '^Name[[:space:]]+[0-9a-f]+ IDEA\.wxd$' <<<"$headers"
check "ordinal base 1" grep -Eq '^Ordinal Base[[:space:]]+1$' <<<"$headers"
check "seven entries in the export address table" \
  grep -Eq 'Export Address Table[[:space:]]+0+7$' <<<"$headers"
check "seven exported names" grep -Eq 'Name Pointer/Ordinal\] Table[[:space:]]+0+7$' <<<"$headers"

export_rva() {  # RVA of ordinal N from the export address table, as a number
  local hex
  hex=$(awk -v n="$1" '
    /^Export Address Table -- Ordinal Base/ { inside = 1; next }
    inside && /^$/ { exit }
    inside { line = $0; gsub(/[][]/, " ", line); split(line, f, " ")
             if (f[2] == "+base" && f[3] == n && f[5] == "Export" && f[6] == "RVA") { print f[4]; exit } }
  ' <<<"$headers")
  [ -n "$hex" ] && echo $((0x$hex))
}
names_at_ordinal() {  # the names that the name table points at ordinal N
  awk -v index_="$(($1 - 1))" '
    /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
    inside && /^$/ { exit }
    inside { line = $0; gsub(/[][]/, " ", line); split(line, f, " ")
             if (f[1] == index_) print f[2] }
  ' <<<"$headers"
}
export_matches() {  # export_matches ORDINAL NAME: the name sits at that ordinal, and the
  # address there is the code of the (undecorated but for i386's "_") function
  local ordinal=$1 name=$2 rva address
  [ "$(names_at_ordinal "$ordinal")" = "$name" ] || return 1
  rva=$(export_rva "$ordinal") || return 1
  address=$(function_address "$symbol_prefix$name") || return 1
  [ -n "$rva" ] && [ -n "$address" ] && ((image_base + rva == address))
}
for i in "${!exports[@]}"; do
  check "ordinal $((i + 1)) is ${exports[i]} and points at its code" \
    export_matches $((i + 1)) "${exports[i]}"
done

# --- Imports: the directory holds at most the null terminator, and no DLL is named.
no_imported_dll() {
  ! grep -q 'DLL Name:' <<<"$headers" &&
    grep -Eq '^Entry c 0+ 0+ Import Address Table Directory' <<<"$headers"
}
check "no imported DLL, no import address table" no_imported_dll

# --- Runtime: none of the helpers that the compiler or the mingw startup would pull in.
no_runtime_symbols() {
  ! grep -Eq ' (_*main|_*_chkstk(_ms)?|_*alloca|_*memcpy|_*memmove|_*memset|_*memcmp|_*pei386_runtime_relocator|_*do_global_ctors|_*gcc_register_frame|_*mingw_[A-Za-z_]+|_+imp_[A-Za-z_@0-9]+|_*DllMainCRTStartup(@12)?|_*DllMain(@12)?)$' \
    <<<"$symbols"
}
check "no runtime or startup symbol linked in" no_runtime_symbols

# Every call stays inside the module: direct calls to our own functions, or indirect
# through a register or stack slot (the host's IV callback); never through an absolute
# or (x86-64) instruction-relative memory slot such as an import thunk.
calls_stay_inside() {
  ! grep -Eq $'\t(call|jmp) +\\*0x[0-9a-f]+(\\(%rip\\).*)?$' <<<"$disassembly" &&
    ! grep -Eq $'\tcall +[0-9a-f]+ <[^>]*@plt>|\tcall +[0-9a-f]+$' <<<"$disassembly"
}
check "no call through an import slot or to an unnamed address" calls_stay_inside

# --- Entry point: the DLL entry, exactly "return 1" (and on i386 "remove 12 argument bytes").
entry_is_trivial() {
  local entry body
  entry=$((image_base + 0x$(header_field AddressOfEntryPoint)))
  [ "$(function_address "$entry_symbol")" = "$entry" ] || return 1
  body=$(function_body "$entry_symbol" | cut -f2)
  [ "$body" = "mov \$0x1,%eax"$'\n'"$entry_return" ]
}
check "entry point is IDEA_DllEntry: mov \$0x1,%eax; $entry_return, nothing else" entry_is_trivial

# --- Exports are cdecl (on x86-64 the one convention): the caller removes the arguments,
# so every return is a plain ret.
returns_plainly() {
  local body
  body=$(function_body "$symbol_prefix$1" | cut -f2)
  grep -qx 'ret' <<<"$body" && ! grep -q '^ret ' <<<"$body"
}
for name in "${exports[@]}"; do
  check "$name returns with a plain ret (cdecl)" returns_plainly "$name"
done

# --- Sections: nothing writable holds data of ours. The one writable section that ld
# emits is .idata, and with no import it holds only the null descriptor.
no_writable_data() {
  local name vma size flags zeros
  zeros=$(printf '00%.0s' $(seq "$import_terminator"))
  while read -r name vma size flags; do
    case ",$flags," in *,READONLY,*) continue ;; esac
    ((0x$size == 0)) && continue
    [ "$name" = .idata ] && ((0x$size == import_terminator)) || return 1
    [ "$(bytes_at $((0x$vma)) "$import_terminator")" = "$zeros" ] || return 1
  done <<<"$section_table"
}
check "no writable section but the empty import terminator" no_writable_data
no_data_sections() {
  local unwind='|\.pdata|\.xdata'
  ((pe64)) && unwind=""  # read-only, and required on x86-64
  ! grep -Eq "^(\\.data|\\.bss|\\.tls|\\.CRT|\\.eh_frame?$unwind) " <<<"$section_table"
}
if ((pe64)); then
  check "no .data, .bss, .tls, .CRT or .eh_frame section" no_data_sections
else
  check "no .data, .bss, .tls, .CRT or unwind section" no_data_sections
fi

# --- Base relocations: i386 code addresses static data absolutely, so each fixup is
# an address operand in .text or a pointer in .rdata (x86-64 code addresses relative to
# itself, which leaves the pointers). Each must lie in a read-only section and hold the
# address of read-only data; one holds the driver name's.
fixups=$(awk '/reloc +[0-9]+ offset/ { gsub(/[][]/, " "); print $6, $5 }' <<<"$headers")
relocations_constant() {
  local type rva site target where
  [ -n "$fixups" ] || return 1
  while read -r type rva; do
    [ "$type" = ABSOLUTE ] && continue  # padding of a block, no fixup
    [ "$type" = "$fixup_type" ] || return 1
    site=$((image_base + 0x$rva))
    where=$(section_of "$site")
    case ",${where#* }," in *,READONLY,*) ;; *) return 1 ;; esac
    target=$(address_at "$site") || return 1
    where=$(section_of "$target")
    case "${where%% *}" in .rdata | .text) ;; *) return 1 ;; esac
  done <<<"$fixups"
}
check "every base relocation is a constant address in a read-only section" relocations_constant
name_is_relocated() {
  local type rva target expected
  expected=$(printf '%s' "$driver_name" | od -An -tx1 | tr -d ' \n')00
  while read -r type rva; do
    [ "$type" = "$fixup_type" ] || continue
    target=$(address_at $((image_base + 0x$rva))) || continue
    [ "$(bytes_at "$target" 25)" = "$expected" ] && return 0
  done <<<"$fixups"
  return 1
}
check "a relocated address points at \"$driver_name\" and its zero byte" name_is_relocated
only_datum_is_the_name_pointer() {  # outside the code, exactly one fixup: the name's
  local type rva site where count=0 target expected
  expected=$(printf '%s' "$driver_name" | od -An -tx1 | tr -d ' \n')00
  while read -r type rva; do
    [ "$type" = "$fixup_type" ] || continue
    site=$((image_base + 0x$rva))
    where=$(section_of "$site")
    [ "${where%% *}" = .text ] && continue
    count=$((count + 1))
    target=$(address_at "$site") || return 1
    [ "$(bytes_at "$target" 25)" = "$expected" ] || return 1
  done <<<"$fixups"
  [ "$count" -eq 1 ]
}
check "the name pointer is the only relocated datum" only_datum_is_the_name_pointer

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
