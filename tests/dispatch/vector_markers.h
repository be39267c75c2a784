// SPDX-License-Identifier: MIT
// vector_markers.h - which vector unit a call ran, seen from outside it: marks set in
// registers before the call and looked at after. AVX and AVX-512 code ends with vzeroupper,
// which clears the upper halves of every YMM register, where SSE2 and scalar code leave them
// (legacy SSE instructions do not write them); AVX-512 code writes opmask registers, which
// nothing else touches. Freestanding, for the bare-metal program and the hosted test alike.
//
// Each set* needs the instruction set it names; nothing but plain integer code may run
// between it and the call it marks.
#ifndef IDEA_VECTOR_MARKERS_H
#define IDEA_VECTOR_MARKERS_H

#include <stdint.h>

// Code built without SSE (i386's baseline) keeps nothing in XMM registers, and may not name
// them as clobbered either.
#if defined(__SSE__)
#define IDEA_MARK_CLOBBERS(...) __VA_ARGS__, "memory"
#else
#define IDEA_MARK_CLOBBERS(...) "memory"
#endif

// All ones in ymm7 (an AVX comparison that is always true), the register every x86 mode has.
inline void setYmmUpperMark() {
  __asm__ volatile("vcmpps $15, %%ymm7, %%ymm7, %%ymm7" ::: IDEA_MARK_CLOBBERS("xmm7"));
}
// Whether the upper half of ymm7 still holds the mark: no vzeroupper, no AVX code.
inline bool ymmUpperMarkKept() {
  uint32_t upper[8];
  __asm__ volatile("vmovups %%ymm7, %0" : "=m"(upper));
  return (upper[4] & upper[5] & upper[6] & upper[7]) == 0xffffffffu;
}

// All ones in xmm0 to xmm7 (SSE). For 32-bit code, whose baseline uses none of them: only
// vector code writes them there.
inline void setXmmMarks() {
  __asm__ volatile(
      "xorps %%xmm0, %%xmm0\n cmpeqps %%xmm0, %%xmm0\n movaps %%xmm0, %%xmm1\n"
      "movaps %%xmm0, %%xmm2\n movaps %%xmm0, %%xmm3\n movaps %%xmm0, %%xmm4\n"
      "movaps %%xmm0, %%xmm5\n movaps %%xmm0, %%xmm6\n movaps %%xmm0, %%xmm7" ::
          : IDEA_MARK_CLOBBERS("xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"));
}
// Whether xmm0 to xmm7 all still hold the marks.
inline bool xmmMarksKept() {
  uint32_t all[4];
  __asm__ volatile(
      "andps %%xmm0, %%xmm6\n andps %%xmm1, %%xmm6\n andps %%xmm2, %%xmm6\n"
      "andps %%xmm3, %%xmm6\n andps %%xmm4, %%xmm6\n andps %%xmm5, %%xmm6\n"
      "andps %%xmm7, %%xmm6\n movups %%xmm6, %0"
      : "=m"(all)
      :
      : IDEA_MARK_CLOBBERS("xmm6"));
  return (all[0] & all[1] & all[2] & all[3]) == 0xffffffffu;
}
// All ones in every opmask register (AVX-512BW, for the 32-bit forms).
inline void setOpmasks() {
  __asm__ volatile(
      "kxnord %%k0, %%k0, %%k0\n kxnord %%k1, %%k1, %%k1\n kxnord %%k2, %%k2, %%k2\n"
      "kxnord %%k3, %%k3, %%k3\n kxnord %%k4, %%k4, %%k4\n kxnord %%k5, %%k5, %%k5\n"
      "kxnord %%k6, %%k6, %%k6\n kxnord %%k7, %%k7, %%k7" ::
          : "memory");
}
// Whether any opmask register lost its ones since setOpmasks: AVX-512 code ran.
inline bool opmasksWritten() {
  uint32_t all;
  __asm__ volatile(
      "kmovd %%k0, %%eax\n kmovd %%k1, %%edx\n and %%edx, %%eax\n kmovd %%k2, %%edx\n"
      "and %%edx, %%eax\n kmovd %%k3, %%edx\n and %%edx, %%eax\n kmovd %%k4, %%edx\n"
      "and %%edx, %%eax\n kmovd %%k5, %%edx\n and %%edx, %%eax\n kmovd %%k6, %%edx\n"
      "and %%edx, %%eax\n kmovd %%k7, %%edx\n and %%edx, %%eax"
      : "=a"(all)
      :
      : "edx");
  return all != 0xffffffffu;
}

#undef IDEA_MARK_CLOBBERS

#endif  // IDEA_VECTOR_MARKERS_H
