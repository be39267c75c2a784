// SPDX-License-Identifier: MIT
// cpu_features.cpp - the reading of what an x86 machine offers: cpuid and xgetbv, or on
// Windows the system's shared user page.
//
// On ELF the reading runs inside a load-time resolver, before the module is relocated: no
// library call, no global, inline assembly only. On Windows it runs at every call and imports
// nothing either.
#include "cpu_features.h"

namespace idea {
namespace {

struct Registers {
  uint32_t eax, ebx, ecx, edx;
};

inline Registers cpuid(uint32_t leaf, uint32_t subleaf) {
  Registers r;
  __asm__ volatile("cpuid"
                   : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                   : "a"(leaf), "c"(subleaf));
  return r;
}

}  // namespace

uint32_t readCpuidLeaf7Ebx() {
  return cpuid(7, 0).ebx;
}

CpuidValues readCpuidValues() {
  CpuidValues cpu;
  const Registers leaf0 = cpuid(0, 0);
  cpu.maxLeaf = leaf0.eax;
  if (cpu.maxLeaf >= 1) {
    const Registers leaf1 = cpuid(1, 0);
    cpu.leaf1Ecx = leaf1.ecx;
    cpu.leaf1Edx = leaf1.edx;
  }
  if (cpu.maxLeaf >= 7) cpu.leaf7Ebx = readCpuidLeaf7Ebx();
  // xgetbv faults unless the operating system has enabled it (OSXSAVE).
  if ((cpu.leaf1Ecx & kLeaf1EcxOsxsave) != 0) {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
    cpu.xcr0 = static_cast<uint64_t>(high) << 32 | low;
  }
  return cpu;
}

#if defined(_WIN32)
SharedUserFeatures readSharedUserFeatures() {
  // The page's fixed address, hidden from the optimiser, which would otherwise judge the
  // loads from an address it cannot see an object at.
  uintptr_t page = 0x7ffe0000u;
  __asm__("" : "+r"(page));
  const uint8_t* const processorFeatures = reinterpret_cast<const uint8_t*>(page + 0x274);
  SharedUserFeatures os;
  os.avx = processorFeatures[39];
  os.avx2 = processorFeatures[40];
  os.avx512f = processorFeatures[41];
  os.enabledXstate = *reinterpret_cast<const uint64_t*>(page + 0x3d8);
  return os;
}
#endif

}  // namespace idea
