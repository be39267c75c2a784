// SPDX-License-Identifier: MIT
// mistakes.cpp - the command-line mistakes and the suggestions of a name.
#include "mistakes.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace wxdhost {

namespace {

// The number of single-character edits, swaps of neighbours included, that turn `a` into `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // Cell d[i][j] holds the distance between the first i characters of `a` and the first j of `b`;
  // the extra row and column stand for the empty prefix, whose distance is the other prefix's
  // length.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit, so "ot" against "to" gives 1 where two
      // substitutions would give 2. The tests on i and j come first because the indices are
      // unsigned and would wrap.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The name a person most likely meant by `word`: the one name it begins, or the one nearest
// within two edits; none where that is not one name.
std::optional<std::string> nearestName(const std::string& word,
                                       const std::vector<std::string>& names) {
  // Leading dashes say nothing of which option was meant.
  const std::size_t dashes = std::min(word.find_first_not_of('-'), word.size());
  // For "--key" this is 3. A word that is empty or all dashes has 0 letters, which rules out both
  // the prefix match and the distance match below.
  const std::size_t letters = word.size() - dashes;
  std::vector<std::string> prefixed;
  for (const std::string& name : names)
    if (letters >= 2 && name.compare(0, word.size(), word) == 0) prefixed.push_back(name);
  // With several names sharing the prefix, or none, the choice falls to the edit distance.
  if (prefixed.size() == 1) return prefixed.front();
  std::optional<std::string> best;
  // One more than the two edits allowed. A name at distance 3 sets `tie` without a `best`, which
  // does no harm: a nearer name clears it again.
  std::size_t bestDistance = 3;
  bool tie = false;
  for (const std::string& name : names) {
    const std::size_t distance = editDistance(word, name);
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
      tie = false;
    } else if (distance == bestDistance) {
      tie = true;
    }
  }
  // The edits must be fewer than half the letters: a four-letter word may differ by one edit (2 <
  // 4) but not by two (4 >= 4), which takes five letters.
  if (tie || !best || bestDistance * 2 >= letters) return std::nullopt;
  return best;
}

// The empty filter makes CLI11 list every defined subcommand; the call without an argument would
// list only those already parsed.
std::string commandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands({}))
    list += (list.empty() ? "" : ", ") + sub->get_name();
  return list;
}

}  // namespace

// The command is settled first, then its arguments are walked from left to right and the first
// mistake ends the search. File names are only counted on the way and judged last, so an option
// mistake is told before a surplus of names.
std::optional<Mistake> commonMistake(const CLI::App& app, int argc, char** argv) {
  const std::string commands = commandList(app);
  if (argc < 2)
    return Mistake{
        "no command given; say what to do, e.g. 'wxdhost encrypt --key-file KEY IN "
        "OUT' (the commands: " +
            commands + ")",
        "wxdhost"};
  const std::string first = argv[1];
  // Must come before the test for a leading dash, which would call these unknown options.
  if (first == "-h" || first == "--help" || first == "--version") return std::nullopt;
  if (first.size() > 1 && first[0] == '-')
    return Mistake{"unknown option '" + first.substr(0, first.find('=')) +
                       "' before the command; options follow it: wxdhost COMMAND [OPTIONS]",
                   "wxdhost"};
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  const CLI::App* sub = nullptr;
  for (const CLI::App* candidate : app.get_subcommands({}))
    if (candidate->get_name() == first) sub = candidate;
  if (sub == nullptr) {
    if (first == "help")
      return Mistake{
          "there is no command 'help'; help is 'wxdhost --help', and 'wxdhost COMMAND "
          "--help' for one command",
          "wxdhost"};
    const std::optional<std::string> suggestion = nearestName(first, names);
    return Mistake{
        "unknown command '" + first + "'" +
            (suggestion ? "; did you mean '" + *suggestion + "'?" : "; the commands: " + commands),
        "wxdhost"};
  }

  const std::string help = "wxdhost " + sub->get_name();
  std::vector<std::string> optionNames;
  // CLI11 keeps long names without their dashes; they are put back so that the names compare with
  // words as typed.
  for (const CLI::Option* option : sub->get_options({}))
    for (const std::string& name : option->get_lnames()) optionNames.push_back("--" + name);
  std::vector<std::string> seen;
  std::size_t positionals = 0;
  bool passphraseThenWord = false;
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" counts as a file name, and the test for an empty argument has to precede the look
    // at its first character.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      ++positionals;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return std::nullopt;
    // "--name=value" is split here, and the messages below quote only the part before the sign, so
    // a value given this way is not echoed.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const CLI::Option* option = nullptr;
    // Only names with two dashes are looked up, so any other single-dash word than "-h" ends as an
    // unknown option.
    if (name.size() > 2 && name[1] == '-') option = sub->get_option_no_throw(name);
    if (option == nullptr) {
      const std::optional<std::string> suggestion = nearestName(name, optionNames);
      std::string text = "unknown option '" + name + "' for '" + help + "'";
      text += suggestion ? "; did you mean '" + *suggestion + "'?" : "";
      if (name.find("key") != std::string::npos || name.find("pass") != std::string::npos)
        text += " (keys and passphrases are never taken from the command line)";
      return Mistake{text, help};
    }
    const bool takesValue = option->get_items_expected_max() > 0;
    if (!takesValue) {
      if (equals != std::string::npos) {
        if (name == "--passphrase")
          return Mistake{
              "--passphrase takes no value; it asks on the terminal (or give "
              "--passphrase-file FILE)",
              help};
        return Mistake{name + " takes no value", help};
      }
      if (name == "--passphrase" && i + 1 < argc) {
        const std::string next = argv[i + 1];
        // Only remembered, since the next word may well be a proper file name; it is not skipped,
        // and the next turn counts it. It becomes a mistake only if there turn out to be too many
        // names.
        passphraseThenWord = next == "-" || next.empty() || next[0] != '-';
      }
      continue;
    }
    // Flags have left the loop's turn by now, so only options that take a value are checked for
    // repeats.
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      return Mistake{name + " is given twice; give it once", help};
    seen.push_back(name);
    // The type name is cut at its first colon, and is used whole when it has none.
    if (equals == std::string::npos && i + 1 == argc)
      return Mistake{name + " needs a value: " + name + " " +
                         option->get_type_name().substr(0, option->get_type_name().find(':')),
                     help};
    if (equals == std::string::npos) ++i;  // its value, whatever it looks like
  }

  std::size_t expected = 0;
  for (const CLI::Option* option : sub->get_options({}))
    if (option->get_positional()) ++expected;
  // Too few names are not reported here; that is left to the parser.
  if (positionals > expected) {
    const std::string& name = sub->get_name();
    // Has to precede the general message: where two names are expected, "--passphrase WORD IN OUT"
    // counts three, and the extra one is probably the passphrase itself, so the text does not
    // repeat it.
    if ((name == "encrypt" || name == "decrypt") && passphraseThenWord)
      return Mistake{
          "--passphrase takes no value; it asks on the terminal (or give "
          "--passphrase-file FILE)",
          help};
    if (name == "encrypt" || name == "decrypt")
      return Mistake{"one file at a time: give IN and OUT only (" + std::to_string(positionals) +
                         " names given); for several files or a folder, make one stream: "
                         "tar -cf - FILES | wxdhost encrypt --key-file KEY - OUT",
                     help};
    if (name == "keygen")
      return Mistake{"keygen makes one key file: give one OUT (" + std::to_string(positionals) +
                         " names given)",
                     help};
    return Mistake{"'" + help + "' takes no file names", help};
  }
  return std::nullopt;
}

}  // namespace wxdhost
