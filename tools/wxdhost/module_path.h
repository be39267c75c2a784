// SPDX-License-Identifier: MIT
// module_path.h - where wxdhost looks for the module when no --module is given.
#ifndef WXDHOST_MODULE_PATH_H
#define WXDHOST_MODULE_PATH_H

#include <string>

namespace wxdhost {

// The IDEA.wxd beside the executable when there is one (the build tree, Windows, a module put
// there on purpose); otherwise the one of the installed layout, reached from the executable's
// folder by the relative path WXDHOST_MODULE_DIR, so that a moved prefix still works. The
// executable's folder comes from the system (/proc/self/exe, GetModuleFileName), else from
// `argv0` when that is an absolute path. Without either, the module installed under the prefix
// the tool was built for, if it is there. Never a bare name or the current folder, where a
// planted module would run its constructor: with none of these, Failure asks for --module.
std::string defaultModulePath(const char* argv0);

}  // namespace wxdhost

#endif  // WXDHOST_MODULE_PATH_H
