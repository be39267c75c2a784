// SPDX-License-Identifier: MIT
// module_path.cpp - the default module location, relative to the executable.
#include "module_path.h"

#include <filesystem>
#include <system_error>

#include "idea_driver.h"
#include "os.h"

// Relative path from the installed executable's folder to the installed module's folder, with
// a trailing slash; empty when the two folders are the same (Windows).
#ifndef WXDHOST_MODULE_DIR
#define WXDHOST_MODULE_DIR ""
#endif

namespace wxdhost {

std::string defaultModulePath() {
  const std::string folder = executableDirectory();
  if (folder.empty()) return IDEA_MODULE_FILE_NAME;
  const std::string beside = folder + IDEA_MODULE_FILE_NAME;
  const std::string installed = folder + WXDHOST_MODULE_DIR + IDEA_MODULE_FILE_NAME;
  if (installed == beside) return beside;
  std::error_code error;
  return std::filesystem::is_regular_file(beside, error) ? beside : installed;
}

}  // namespace wxdhost
