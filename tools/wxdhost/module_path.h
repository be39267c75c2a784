// SPDX-License-Identifier: MIT
// module_path.h - where wxdhost looks for the module when no --module is given.
#pragma once

#include <string>

namespace wxdhost {

// The IDEA.wxd beside the executable when there is one (the build tree, Windows, a module put
// there on purpose); otherwise the one of the installed layout, reached from the executable's
// folder by the relative path WXDHOST_MODULE_DIR, so that a moved prefix still works. Without a
// known executable folder, the bare file name, for the loader to search.
std::string defaultModulePath();

}  // namespace wxdhost
