// SPDX-License-Identifier: MIT
// load_module.h - the opening of the test programs whose one argument is the module to test:
// without it, the usage line and exit status 2; when the module does not load, the loader's
// one line and status 1, so that a run that tested nothing never passes.
#ifndef IDEA_TESTS_LOAD_MODULE_H
#define IDEA_TESTS_LOAD_MODULE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "module_loader.h"

// `usage` is the line printed without a module, e.g. "usage: conformance MODULE_PATH".
inline wxd::Module loadModuleOrExit(int argc, char** argv, const char* usage) {
  if (argc != 2) {
    std::fprintf(stderr, "%s\n", usage);
    std::exit(2);
  }
  wxd::Module module;
  std::string error;
  if (!module.load(argv[1], error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return module;
}

#endif  // IDEA_TESTS_LOAD_MODULE_H
