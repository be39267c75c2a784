// SPDX-License-Identifier: MIT
// cdecl_thunk.cpp - the i386 frame of wxd_cdecl_call (see cdecl_thunk.h), written by hand
// so that no compiler decides where ESP stands around the call.
#include "conformance/cdecl_thunk.h"

#if defined(__i386__)

#define WXD_STRING2(x) #x
#define WXD_STRING(x) WXD_STRING2(x)
// "_wxd_cdecl_call" on Windows, "wxd_cdecl_call" on ELF.
#define WXD_THUNK_NAME WXD_STRING(__USER_LABEL_PREFIX__) "wxd_cdecl_call"
#define WXD_PROBE_NAME WXD_STRING(__USER_LABEL_PREFIX__) "wxd_stack_at_call"
// COFF assemblers have no section stack; GCC has just opened .text before top-level asm
// there, so going back to .text leaves it where it was.
#if defined(_WIN32)
#define WXD_THUNK_ENTER ".text"
#define WXD_THUNK_LEAVE ".text"
#else
#define WXD_THUNK_ENTER ".pushsection .text"
#define WXD_THUNK_LEAVE ".popsection"
#endif

asm("  " WXD_THUNK_ENTER R"(
  .globl )" WXD_THUNK_NAME R"(
  .p2align 4
)" WXD_THUNK_NAME R"(:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi       # args
  movl 16(%ebp), %ecx       # count
  leal (,%ecx,4), %edx      # bytes of arguments
  movl %esp, %eax
  subl %edx, %eax
  andl $-16, %eax           # ESP after the pushes, aligned as the i386 ELF ABI wants at a call
  subl 24(%ebp), %eax       # less the misalignment asked for
  addl %edx, %eax
  movl %eax, %esp
1:
  testl %ecx, %ecx
  jz 2f
  pushl -4(%esi,%ecx,4)     # last argument first
  decl %ecx
  jmp 1b
2:
  movl %esp, %ebx           # ESP right after the pushes; EBX survives any callee
  call *8(%ebp)
  movl %esp, %ecx
  subl %ebx, %ecx           # 0 when the callee left its arguments
  movl 20(%ebp), %edx
  movl %ecx, (%edx)
  leal -12(%ebp), %esp      # removes the arguments, whatever the callee did with them
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

  .globl )" WXD_PROBE_NAME R"(
  .p2align 4
)" WXD_PROBE_NAME R"(:
  leal 4(%esp), %eax        # ESP before the call pushed the return address
  ret
  )" WXD_THUNK_LEAVE "\n");

#endif
