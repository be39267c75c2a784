// SPDX-License-Identifier: MIT
// module_path.cpp - the default module location, relative to the executable.
#include "module_path.h"

#include <filesystem>
#include <system_error>

#include "failure.h"
#include "idea_driver.h"
#include "os.h"

// Relative path from the installed executable's folder to the installed module's folder, with
// a trailing slash; empty when the two folders are the same (Windows).
#ifndef WXDHOST_MODULE_DIR
#define WXDHOST_MODULE_DIR ""
#endif

namespace wxdhost {

namespace {

bool isRegularFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The folder of an absolute argv[0], with a trailing separator; empty for anything else, which
// would be resolved against the current folder or a search path.
std::string folderOfAbsolute(const char* argv0) {
  if (argv0 == nullptr) return {};
  const std::filesystem::path path(argv0);
  if (!path.is_absolute() || !path.has_parent_path()) return {};
  std::string folder = path.parent_path().string();
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder;
}

}  // namespace

std::string defaultModulePath(const char* argv0) {
  std::string folder = executableDirectory();
  if (folder.empty()) folder = folderOfAbsolute(argv0);
  if (!folder.empty()) {
    const std::string beside = folder + IDEA_MODULE_FILE_NAME;
    const std::string installed = folder + WXDHOST_MODULE_DIR + IDEA_MODULE_FILE_NAME;
    if (installed == beside) return beside;
    return isRegularFile(beside) ? beside : installed;
  }
#ifdef WXDHOST_INSTALLED_MODULE_DIR
  const std::string prefixed = WXDHOST_INSTALLED_MODULE_DIR IDEA_MODULE_FILE_NAME;
  if (isRegularFile(prefixed)) return prefixed;
#endif
  throw Failure(
      "cannot tell which folder wxdhost runs from (no /proc, and it was started by a relative "
      "name), and will not look for the module in the current one; give --module PATH");
}

}  // namespace wxdhost
