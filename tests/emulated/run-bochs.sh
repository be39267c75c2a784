#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots the bare-metal test program PROGRAM (with MODULE as the loader's module) on an
# emulated processor with AVX-512BW (Bochs, an Intel Skylake-X model) from a CD image
# with a multiboot loader, and passes when the program's serial output ends in "passed".
# Exits 77, a skipped test, where Bochs or the loader is not installed.
set -uo pipefail
program=$1
module=${2:-}

isolinux=/usr/lib/ISOLINUX/isolinux.bin
modules=/usr/lib/syslinux/modules/bios
for need in bochs genisoimage objcopy script; do
  if ! command -v "$need" >/dev/null; then
    echo "emulated: skipped: $need is not installed (.ci/install installs it)"
    exit 77
  fi
done
for need in "$isolinux" "$modules/mboot.c32" /usr/share/bochs/BIOS-bochs-latest \
  /usr/share/vgabios/vgabios.bin; do
  if [ ! -e "$need" ]; then
    echo "emulated: skipped: $need is missing (.ci/install installs it)"
    exit 77
  fi
done
if ! compgen -G "/usr/lib/*/bochs/plugins/libbx_term_gui.so" >/dev/null; then
  echo "emulated: skipped: Bochs' text display (bochs-term) is not installed (.ci/install installs it)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/iso/isolinux"
cp "$isolinux" "$modules"/{ldlinux,libcom32,mboot}.c32 "$work/iso/isolinux/"
# The loader takes ELF32 images: the x86-64 program starts in 32-bit code either way.
objcopy -O elf32-i386 "$program" "$work/iso/program" || exit 1
append=/program
if [ -n "$module" ]; then
  cp "$module" "$work/iso/module"
  append="/program --- /module"
fi
printf 'default t\nprompt 0\nlabel t\n  kernel mboot.c32\n  append %s\n' "$append" \
  >"$work/iso/isolinux/isolinux.cfg"
genisoimage -quiet -o "$work/boot.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
  -no-emul-boot -boot-load-size 4 -boot-info-table -J -R "$work/iso" || exit 1

cat >"$work/bochsrc" <<CONFIG
megs: 64
cpu: model=corei7_skylake_x, count=1, ips=100000000, reset_on_triple_fault=0
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0-master: type=cdrom, path=$work/boot.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=$work/serial
display_library: term
log: $work/bochs.log
panic: action=fatal
error: action=report
speaker: enabled=0
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
clock: sync=none, time0=local
CONFIG
# Debian's Bochs has its debugger built in: continue, and leave when the program stops.
printf 'c\nquit\n' >"$work/commands"
# The text display needs a terminal, which script provides.
TERM=xterm timeout 300 script -qfc "bochs -q -f $work/bochsrc -rc $work/commands" /dev/null \
  >"$work/bochs.out" 2>&1
status=$?
cat "$work/serial" 2>/dev/null
if [ "$(tail -n 1 "$work/serial" 2>/dev/null)" = passed ]; then
  exit 0
fi
echo "emulated: the program did not pass (bochs exit status $status); the emulator's last words:"
grep -a -E 'PANIC|exception|>>' "$work/bochs.log" 2>/dev/null | tail -n 5
exit 1
