// SPDX-License-Identifier: MIT
// conformance MODULE_PATH - loads a driver module and runs the conformance suite on it.
// Exits with 0 when every check passed.
#include <cstdio>
#include <string>

#include "conformance/suite.h"
#include "module_loader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: conformance MODULE_PATH\n");
    return 2;
  }
  wxd::Module module;
  std::string error;
  if (!module.load(argv[1], error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return wxd::runConformance(module, stdout) == 0 ? 0 : 1;
}
