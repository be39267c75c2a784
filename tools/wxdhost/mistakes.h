// SPDX-License-Identifier: MIT
// mistakes.h - the command-line mistakes people make most, and the names they most likely meant,
// told in the tool's own words before the parser's stock texts would answer them.
#ifndef WXDHOST_MISTAKES_H
#define WXDHOST_MISTAKES_H

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace wxdhost {

// A mistaken command line, in the tool's own words: what is wrong and what to do instead.
struct Mistake {
  std::string message;
  std::string helpCommand;  // "wxdhost" or "wxdhost encrypt", for the line that says where help is
};

// The mistakes people make most, found before the parser's stock texts would answer them: no
// command or an unknown one, an unknown option, a value for a flag (a passphrase, most likely,
// which must never be echoed back), an option given twice, and more file names than the
// command takes. Everything else is left to the parser.
std::optional<Mistake> commonMistake(const CLI::App& app, int argc, char** argv);

}  // namespace wxdhost

#endif  // WXDHOST_MISTAKES_H
