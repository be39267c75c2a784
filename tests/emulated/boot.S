// SPDX-License-Identifier: MIT
// The entry of the bare-metal test program. A multiboot loader starts it in 32-bit
// protected mode, flat segments, paging and interrupts off. It enables the SSE, AVX and
// AVX-512 register state, maps the first GiB to itself (4 MiB pages on i386; on x86-64 one
// 1 GiB page, entering long mode), calls harnessMain with the loader's information record,
// and then asks the emulator to stop. Also a call on a stack of the caller's choosing.
#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0
  .section .multiboot, "a"
  .align 4
  .long MULTIBOOT_MAGIC, MULTIBOOT_FLAGS, -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

  .text
  .code32
  .globl _start
_start:
  cli
  mov $stackTop, %esp
  mov %cr0, %eax
  and $~(1 << 2), %eax          // EM off: the FPU and SSE are there
  or $(1 << 1), %eax            // MP
  mov %eax, %cr0
  mov %cr4, %eax
  or $((1 << 9) | (1 << 10) | (1 << 18)), %eax  // OSFXSR, OSXMMEXCPT, OSXSAVE
  mov %eax, %cr4
  xor %ecx, %ecx
  xor %edx, %edx
  mov $0xe7, %eax               // XCR0: x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
  xsetbv
#if defined(__x86_64__)
  mov $pageDirectoryPointers, %eax
  or $3, %eax
  mov %eax, pageMapLevel4
  movl $0x83, pageDirectoryPointers  // present, writable, 1 GiB page at 0
  mov $pageMapLevel4, %eax
  mov %eax, %cr3
  mov %cr4, %eax
  or $(1 << 5), %eax            // PAE
  mov %eax, %cr4
  mov $0xc0000080, %ecx         // EFER: long mode
  rdmsr
  or $(1 << 8), %eax
  wrmsr
  mov %cr0, %eax
  or $(1 << 31), %eax
  mov %eax, %cr0
  lgdt gdtPointer
  ljmp $8, $longMode
  .code64
longMode:
  mov $16, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov $stackTop, %rsp
  mov %ebx, %edi
  call harnessMain
#else
  mov $0x83, %eax               // present, writable, 4 MiB pages
  xor %ecx, %ecx
1:
  mov %eax, pageDirectory(, %ecx, 4)
  add $(1 << 22), %eax
  inc %ecx
  cmp $256, %ecx
  jne 1b
  mov $pageDirectory, %eax
  mov %eax, %cr3
  mov %cr4, %eax
  or $(1 << 4), %eax            // PSE
  mov %eax, %cr4
  mov %cr0, %eax
  or $(1 << 31), %eax
  mov %eax, %cr0
  sub $12, %esp                 // the stack 16-byte aligned at the call, as GCC expects
  push %ebx
  call harnessMain
#endif
  // Bochs stops when the word "Shutdown" reaches port 0x8900.
  mov $0x8900, %dx
  mov $shutdownWord, %esi
2:
  movb (%esi), %al
  test %al, %al
  jz 3f
  outb %al, %dx
  inc %esi
  jmp 2b
3:
  hlt
  jmp 3b

// void callOnStack(void (*work)(), void* stackTop): runs `work` on another stack.
  .globl callOnStack
callOnStack:
#if defined(__x86_64__)
  push %rbp
  mov %rsp, %rbp
  mov %rsi, %rsp
  call *%rdi
  mov %rbp, %rsp
  pop %rbp
  ret
#else
  push %ebp
  mov %esp, %ebp
  mov 8(%ebp), %eax
  mov 12(%ebp), %esp
  call *%eax
  mov %ebp, %esp
  pop %ebp
  ret
#endif

  .section .rodata
shutdownWord:
  .asciz "Shutdown"
#if defined(__x86_64__)
  .align 8
gdt:
  .quad 0
  .quad 0x00af9a000000ffff      // 64-bit code
  .quad 0x00cf92000000ffff      // data
gdtPointer:
  .word gdtPointer - gdt - 1
  .long gdt
#endif

  .bss
  .align 4096
#if defined(__x86_64__)
pageMapLevel4:
  .skip 4096
  .globl pageDirectoryPointers
pageDirectoryPointers:
  .skip 4096
#else
  .globl pageDirectory
pageDirectory:
  .skip 4096
#endif
  .skip 1 << 20
stackTop:

  .section .note.GNU-stack, "", @progbits
