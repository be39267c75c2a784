// SPDX-License-Identifier: MIT
// windows_variants_test.cpp - the decryption variants as the Windows compiler builds them
// into the DLL, each run directly through the checker that the GoogleTest tests and the
// emulated program drive too (tests/support/cbc_check.h), and the choice the DLL makes from
// the running system's shared user page. A plain program: no GoogleTest is at hand for
// mingw-w64, so it reports through the conformance suite's Report (host/conformance/report.h),
// one line per failure and a summary.
#include <cstdio>
#include <string>

#include "cipher.h"
#include "conformance/report.h"
#include "support/cbc_check.h"
#include "support/widest_here.h"
#include "variant_choice.h"

namespace {

using idea::DecryptVariant;

wxd::conformance::Report report(stdout);

void expect(bool ok, const std::string& what) {
  report.check(ok, "FAILED: %s", what.c_str());
}

cbc_check::Workspace workspace;
cbc_check::Schedules schedules;

void reportFailure(void*, const cbc_check::Failure& f) {
  expect(false, std::string(f.name) + ", " + std::to_string(f.blocks) + " blocks, split at " +
                    std::to_string(f.split) + ", " + f.arrangement + ": " + f.what);
}

}  // namespace

int main() {
  // What the processor runs, checked through the compiler runtime, not the module's code.
  const DecryptVariant widest = widestHere<DecryptVariant>();
  schedules.fill();
  for (const idea::DecryptVariantRow& v : idea::kDecryptVariants) {
    if (!idea::runsHere(v.id)) {
      std::printf("%s: not offered by this processor\n", v.name);
      continue;
    }
    // The checker's runs (tests/support/cbc_check.h): every count around the batch widths,
    // every arrangement, schedules of all kinds, two calls split at random; then zero words
    // in every lane.
    cbc_check::checkImplementation(workspace, schedules, v.run, false, v.name, 41, reportFailure,
                                   nullptr);
    cbc_check::checkZeroWordsInEveryLane(workspace, schedules, v.run, v.name, reportFailure,
                                         nullptr);
  }

  // The system's own page: never a variant the processor lacks, and with AVX2 (which the
  // systems this runs on report) at least that.
  const idea::SharedUserFeatures os = idea::readSharedUserFeatures();
  const size_t large = idea::kAvx512bwConfirmBlocks;
  const uint32_t leaf7 = idea::worthConfirmingAvx512bw(os, large) ? idea::readCpuidLeaf7Ebx() : 0;
  const DecryptVariant chosen = idea::selectDecryptVariant(os, leaf7);
  std::printf("shared user page: AVX %u, AVX2 %u, AVX-512F %u, XState %#llx; chosen %d\n", os.avx,
              os.avx2, os.avx512f, static_cast<unsigned long long>(os.enabledXstate),
              static_cast<int>(chosen));
  expect(static_cast<int>(chosen) <= static_cast<int>(widest), "a choice the processor lacks");
  expect(static_cast<int>(chosen) >= static_cast<int>(DecryptVariant::kSse2), "below SSE2");
  if (widest >= DecryptVariant::kAvx2) {
    expect(chosen >= DecryptVariant::kAvx2, "AVX2 processor, AVX2 not chosen");
  }

  return report.finish() == 0 ? 0 : 1;
}
