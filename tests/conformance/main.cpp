// SPDX-License-Identifier: MIT
// conformance MODULE_PATH - loads a driver module and runs the conformance suite on it.
// Exits with 0 when every check passed.
#include <cstdio>

#include "conformance/suite.h"
#include "module_loader.h"
#include "support/load_module.h"

int main(int argc, char** argv) {
  const wxd::Module module = loadModuleOrExit(argc, argv, "usage: conformance MODULE_PATH");
  return wxd::runConformance(module, stdout) == 0 ? 0 : 1;
}
