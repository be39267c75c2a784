/* SPDX-License-Identifier: MIT */
/* The bare-metal test program at 1 MiB, where a multiboot loader puts it. The load-time
   choice of the decryption (IRELATIVE relocations) stays for the program to apply. */
ENTRY(_start)
SECTIONS {
  . = 0x100000;
  .text : { KEEP(*(.multiboot)) *(.text .text.* .iplt) }
  .rodata : { *(.rodata .rodata.*) }
  .rela.iplt : { __rela_iplt_start = .; *(.rela.iplt) __rela_iplt_end = .; }
  .rel.iplt : { __rel_iplt_start = .; *(.rel.iplt) __rel_iplt_end = .; }
  .data : { *(.data .data.* .got .got.plt .igot.plt) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.eh_frame* .note* .comment) }
}
