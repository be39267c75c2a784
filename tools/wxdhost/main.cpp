// SPDX-License-Identifier: MIT
// main.cpp - the command line of wxdhost: info, selftest, check, encrypt, decrypt, keygen, bench.
//
// Exit status: 0 done, 1 failed (one line on stderr names the problem), 2 a mistaken command
// line (one line that names the fix, then where help is).
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench.h"
#include "cipher_module.h"
#include "conformance.h"
#include "failure.h"
#include "file_crypt.h"
#include "key_file.h"
#include "module_path.h"
#include "os.h"
#include "pipeline.h"
#include "progress.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef WXDHOST_VERSION
#define WXDHOST_VERSION "0"
#endif

namespace wxdhost {

namespace {

// These two constants and the plain 0 returns make up the exit status scheme; CLI11's own exit
// codes are not passed on, because run maps a parse error to kExitUsage itself.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Prints the record as the module reports it. run calls this before requireUsable, so odd sizes or
// a null name have to be printable here instead of being ruled out beforehand.
int showInfo(const CipherModule& module) {
  const wxd::DriverInfo info = module.info();
  std::printf("module        %s\n", module.path().c_str());
  // A bound on the length, in case the text lacks its terminating zero.
  constexpr int kNameBound = 256;
  // Passing a null pointer to %s is undefined even with a precision, so the null case gets a line
  // of its own.
  if (info.name != nullptr)
    std::printf("name          %.*s\n", kNameBound, info.name);
  else
    std::printf("name          (null address)\n");
  std::printf("block size    %u bytes\n", static_cast<unsigned>(info.blockSize));
  std::printf("key size      %u bytes\n", static_cast<unsigned>(info.keySize));
  std::printf("IV size       %u bytes\n", static_cast<unsigned>(info.ivSize));
  std::printf("context size  %lu bytes\n", static_cast<unsigned long>(info.contextSize));
  std::printf("info bytes    %u %u\n", static_cast<unsigned>(info.infoByte10),
              static_cast<unsigned>(info.infoByte11));
  return 0;
}

// A failing self-test is a result and not an exception: it is reported on stdout and turned into
// status 1, which lets a shell chain such as 'wxdhost selftest && ...' stop.
int runSelfTest(const CipherModule& module) {
  if (module.selfTestPasses()) {
    std::printf("self-test passed\n");
    return 0;
  }
  std::printf("self-test failed\n");
  return kExitFailed;
}

// The number of single-character edits, swaps of neighbours included, that turn `a` into `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
  // extra row and column stand for the empty prefix, which costs one insertion or deletion per
  // character, so empty strings need no special case.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of deleting a character, inserting one, or replacing one; the replacement is
      // free where the characters already agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order count as one edit instead of two replacements: "encrpyt"
      // is 1 away from "encrypt", not 2. The i > 1 and j > 1 tests keep the i - 2 and j - 2
      // indexes inside the table.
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
  // Counted without dashes so that the limits below weigh the meaningful part: "--forse" has 5
  // letters, not 7. For a word made of dashes alone find_first_not_of gives npos, the min turns
  // that into the word's size, and letters becomes 0.
  const std::size_t letters = word.size() - dashes;
  std::vector<std::string> prefixed;
  // The comparison includes the dashes, since option names are passed in with theirs. "--key"
  // begins only "--key-file" and is settled here; "--pass" begins both passphrase options, so it
  // is ambiguous and goes on to the distance search.
  for (const std::string& name : names)
    if (letters >= 2 && name.compare(0, word.size(), word) == 0) prefixed.push_back(name);
  if (prefixed.size() == 1) return prefixed.front();
  std::optional<std::string> best;
  // One more than the two edits allowed, so a name at distance 3 or beyond can never become
  // `best`. A tie noted at 3 does no harm: a closer name resets it, and without one `best` stays
  // empty.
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
  // The edits must number less than half of the letters, or short words would match almost
  // anything. "chek" is 1 edit from "check" and 2 < 4, so it is suggested; "chk" is 2 edits away
  // and 4 >= 3, so it is not.
  if (tie || !best || bestDistance * 2 >= letters) return std::nullopt;
  return best;
}

// The {} is an empty filter, for which CLI11 returns every declared subcommand. Called with no
// argument, as usageError does, get_subcommands returns those that were parsed instead.
std::string commandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands({}))
    list += (list.empty() ? "" : ", ") + sub->get_name();
  return list;
}

// A mistaken command line, in the tool's own words: what is wrong and what to do instead.
struct Mistake {
  std::string message;
  std::string helpCommand;  // "wxdhost" or "wxdhost encrypt", for the line that says where help is
};

// The mistakes people make most, found before the parser's stock texts would answer them: no
// command or an unknown one, an unknown option, a value for a flag (a passphrase, most likely,
// which must never be echoed back), an option given twice, and more file names than the
// command takes. Everything else is left to the parser.
std::optional<Mistake> commonMistake(const CLI::App& app, int argc, char** argv) {
  // This relies on the app's commands and options being declared already: the names, the value
  // counts and the number of file names are all read from those declarations, so a new option is
  // covered without a change here.
  const std::string commands = commandList(app);
  if (argc < 2)
    return Mistake{
        "no command given; say what to do, e.g. 'wxdhost encrypt --key-file KEY IN "
        "OUT' (the commands: " +
            commands + ")",
        "wxdhost"};
  const std::string first = argv[1];
  // Returning nothing hands the line to app.parse, which answers these requests through the exit
  // code 0 branch in run.
  if (first == "-h" || first == "--help" || first == "--version") return std::nullopt;
  // The text is cut at '=' so that a value attached to the option is not printed back. A lone "-"
  // is not treated as an option and ends up as an unknown command.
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
  // get_lnames gives long names without their dashes. They are put back so that nearestName can
  // compare them with what was typed.
  std::vector<std::string> optionNames;
  for (const CLI::Option* option : sub->get_options({}))
    for (const std::string& name : option->get_lnames()) optionNames.push_back("--" + name);
  std::vector<std::string> seen;
  // File names are counted, not checked, until the loop is over, because an option mistake further
  // along gives a more precise message than "too many names".
  std::size_t positionals = 0;
  bool passphraseThenWord = false;
  bool optionsEnded = false;
  // Starts at 2 because argv[0] is the program and argv[1] the command. The scan has to agree with
  // the parser on which words are option values, or a value would be counted as a file name.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" means standard input or output and is a file name here. The empty test comes
    // before arg[0] is looked at, and an empty argument counts as a name too.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      ++positionals;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // A request for help ends the scan, so whatever follows it is not examined; a mistake that
    // stands before it has already been reported.
    if (arg == "-h" || arg == "--help") return std::nullopt;
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const CLI::Option* option = nullptr;
    // Only names with two dashes and something after them are looked up. Any other form, such as
    // "-force", stays null and is reported as unknown, with "--force" suggested because it is one
    // edit away.
    if (name.size() > 2 && name[1] == '-') option = sub->get_option_no_throw(name);
    if (option == nullptr) {
      const std::optional<std::string> suggestion = nearestName(name, optionNames);
      std::string text = "unknown option '" + name + "' for '" + help + "'";
      text += suggestion ? "; did you mean '" + *suggestion + "'?" : "";
      if (name.find("key") != std::string::npos || name.find("pass") != std::string::npos)
        text += " (keys and passphrases are never taken from the command line)";
      return Mistake{text, help};
    }
    // A flag is declared with zero expected items, which separates it from an option that consumes
    // the next word.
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
      // Not a mistake yet, since in 'encrypt --passphrase IN OUT' a file name rightly follows the
      // flag. The fact is kept for the count below: in 'encrypt --passphrase WORD IN OUT' there
      // are three names, and the message then explains the flag without repeating WORD.
      if (name == "--passphrase" && i + 1 < argc) {
        const std::string next = argv[i + 1];
        passphraseThenWord = next == "-" || next.empty() || next[0] != '-';
      }
      continue;
    }
    // Flags have left the loop by now, so this applies to options with a value, where one of the
    // two values would have to be dropped.
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      return Mistake{name + " is given twice; give it once", help};
    seen.push_back(name);
    // CLI11 appends the description of a validator to the type name after a colon. Cutting there
    // leaves just the placeholder, so --threads shows N without its range.
    if (equals == std::string::npos && i + 1 == argc)
      return Mistake{name + " needs a value: " + name + " " +
                         option->get_type_name().substr(0, option->get_type_name().find(':')),
                     help};
    if (equals == std::string::npos) ++i;  // its value, whatever it looks like
  }

  // Gives 2 for encrypt and decrypt (IN and OUT), 1 for keygen and 0 for the others. Too few names
  // are left to the parser, which knows them as required.
  std::size_t expected = 0;
  for (const CLI::Option* option : sub->get_options({}))
    if (option->get_positional()) ++expected;
  if (positionals > expected) {
    const std::string& name = sub->get_name();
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

// A key file is only ever created, never written over something, and never shown: standard
// output may be a terminal, a log or a pipe that keeps it.
void requireNewKeyFilePath(const std::string& path) {
  std::error_code error;
  // The bytes are handed over as char8_t so that they are taken as UTF-8. A path built from plain
  // char would be read in the ANSI code page on Windows and could name a different file.
  const std::filesystem::path file(
      std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // existing and is refused. If the lookup fails for another reason, no decision is made here and
  // generateKeyFile meets the problem.
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (!error && std::filesystem::exists(status))
    throw Failure(path +
                  " exists; keygen writes only a new file (readable by its owner alone), "
                  "never over a file, a link or a device");
}

}  // namespace

// Declares the command line, looks for common mistakes, parses, then acts. Mistakes in usage
// return 2 from here, while failures of the work are thrown and become status 1 in runAndReport.
// keygen is finished before a module is loaded; the other commands load one first.
int run(int argc, char** argv) {
  CLI::App app{"Loads a cipher driver module, checks it, and encrypts or decrypts files with it.",
               "wxdhost"};
  app.set_version_flag("--version", "wxdhost " WXDHOST_VERSION);
  // Exactly one command, which is why the subcommands can share the variables below: a single one
  // of them is filled in per run.
  app.require_subcommand(1);
  // Options begin with '-' on every platform, so that a path like /tmp/x (Wine takes those) is
  // never read as a Windows-style option. Set before the subcommands, which inherit it.
  app.allow_windows_style_options(false);
  app.footer(
      "Examples:\n"
      "  wxdhost keygen my.key\n"
      "  wxdhost encrypt --key-file my.key notes.txt notes.wxdh\n"
      "  wxdhost decrypt --key-file my.key notes.wxdh notes.txt\n"
      "  tar -cf - photos | wxdhost encrypt --passphrase - photos.tar.wxdh\n"
      "\n"
      "'wxdhost COMMAND --help' shows one command's options; 'man wxdhost' says more.\n"
      "Exit status: 0 done, 1 failed, 2 a mistaken command line.\n"
      "Files are written in format version 3: every 64 KiB chunk is encrypted under a key of its\n"
      "own and authenticated, and decryption releases nothing before its chunk has been verified.\n"
      "A file given as OUT is written through a temporary file beside it and put in place only\n"
      "when the whole run succeeds; an existing OUT is replaced only with --force. Standard\n"
      "output, devices and FIFOs are written directly: a decryption that fails there leaves the\n"
      "chunks verified before the failure written.");

  // CLI11 keeps references to these variables and writes to them during app.parse, so they must
  // stay alive and in place until then. One that is not mentioned on the command line keeps its
  // initial value, which is how an empty path comes to mean "not given".
  std::string modulePath;
  std::string keyPath;
  std::string passphrasePath;
  bool passphraseFromTerminal = false;
  FileJob job;
  std::string keygenPath;
  double benchSeconds = 0.25;

  auto addModule = [&](CLI::App* command) {
    command
        ->add_option("--module", modulePath,
                     "driver module to load (default: the " + std::string(IDEA_MODULE_FILE_NAME) +
                         " beside wxdhost)")
        ->type_name("PATH");
  };
  auto addFiles = [&](CLI::App* command) {
    addModule(command);
    CLI::Option* keyFile =
        command
            ->add_option("--key-file", keyPath,
                         "file holding the key: 16 raw bytes, or 32 hexadecimal digits")
            ->type_name("KEY");
    CLI::Option* terminal = command->add_flag("--passphrase", passphraseFromTerminal,
                                              "read a passphrase from the terminal, without echo");
    CLI::Option* file = command
                            ->add_option("--passphrase-file", passphrasePath,
                                         "take the passphrase from the first line of this file")
                            ->type_name("FILE");
    // Exclusion works in both directions in CLI11, so these two statements cover all three pairs
    // of key sources.
    keyFile->excludes(terminal)->excludes(file);
    terminal->excludes(file);
    command->add_flag("--force", job.force, "replace OUT if it exists");
    command
        ->add_option("--threads", job.threads,
                     "worker threads (default: one per CPU wxdhost may run on)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxThreads));
    // Callbacks are used because two flags set one three-way field. They run during parsing and
    // refer to `job` in run, not to a copy.
    CLI::Option* progressOn = command->add_flag_callback(
        "--progress", [&] { job.progress = ProgressMode::Always; },
        "show progress on stderr from the start, also when it is not a terminal");
    CLI::Option* progressOff = command->add_flag_callback(
        "--no-progress", [&] { job.progress = ProgressMode::Never; }, "show no progress");
    progressOn->excludes(progressOff);
    command->add_option("IN", job.inPath, "input file, - for standard input")->required();
    command->add_option("OUT", job.outPath, "output file, - for standard output")->required();
  };

  // Each command's help ends in examples of its own instead of the whole tool's footer.
  CLI::App* info = app.add_subcommand("info", "Show the module's driver information record");
  addModule(info);
  info->footer("Example:\n  wxdhost info --module ./IDEA.wxd");
  CLI::App* selftest = app.add_subcommand("selftest", "Run the module's self-test (exit 0: pass)");
  addModule(selftest);
  selftest->footer("Example:\n  wxdhost selftest && echo the module works");
  CLI::App* check = app.add_subcommand("check", "Run the conformance suite against the module");
  addModule(check);
  check->footer("Example:\n  wxdhost check --module build/IDEA.wxd");
  CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt IN into OUT, authenticated");
  addFiles(encrypt);
  encrypt->footer(
      "One of --key-file, --passphrase and --passphrase-file gives the key.\n"
      "Examples:\n"
      "  wxdhost encrypt --key-file my.key notes.txt notes.wxdh\n"
      "  wxdhost encrypt --passphrase notes.txt notes.wxdh      (asks twice, without echo)\n"
      "  tar -cf - photos | wxdhost encrypt --key-file my.key - photos.tar.wxdh");
  CLI::App* decrypt = app.add_subcommand("decrypt", "Verify and decrypt IN, made by encrypt");
  addFiles(decrypt);
  decrypt->footer(
      "One of --key-file, --passphrase and --passphrase-file gives the key.\n"
      "Examples:\n"
      "  wxdhost decrypt --key-file my.key notes.wxdh notes.txt\n"
      "  wxdhost decrypt --passphrase-file pass.txt notes.wxdh -   (to standard output)\n"
      "  wxdhost decrypt --key-file my.key photos.tar.wxdh - | tar -xf -");
  // Declared for decrypt alone, so encrypt rejects it as an unknown option and its job keeps the
  // default.
  decrypt->add_flag("--allow-unauthenticated", job.allowUnauthenticated,
                    "read format version 1, which has no authentication, into a regular file OUT");
  CLI::App* keygen =
      app.add_subcommand("keygen", "Write a new random key file (32 hexadecimal digits)");
  keygen->add_option("OUT", keygenPath, "the key file to create; it must not exist")->required();
  keygen->footer(
      "The file is made readable by its owner only; the key is never written anywhere else.\n"
      "Example:\n  wxdhost keygen ~/.config/my.key");
  CLI::App* bench = app.add_subcommand("bench", "Measure encrypt and decrypt throughput");
  addModule(bench);
  bench->add_option("--seconds", benchSeconds, "time per measurement")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 60.0));
  bench->footer("Example:\n  wxdhost bench --seconds 1");

  // Without a given command the hint is built from what was parsed, so an error inside encrypt
  // points to 'wxdhost encrypt --help' and one before any command to 'wxdhost --help'.
  auto usageError = [&](const std::string& message, std::string command = {}) {
    if (command.empty()) {
      command = "wxdhost";
      for (CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
    }
    std::fprintf(stderr, "wxdhost: %s\ntry '%s --help'\n", message.c_str(), command.c_str());
    return kExitUsage;
  };
  // Must come before app.parse, whose stock messages would otherwise be the ones shown.
  if (const std::optional<Mistake> mistake = commonMistake(app, argc, argv))
    return usageError(mistake->message, mistake->helpCommand);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExcludesError& e) {
    return usageError(std::string(e.what()) +
                      "; give one of --key-file, --passphrase and --passphrase-file");
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(e.what());
  }

  installCleanupHandlers();
  // Handled before the module is located, so a key file can be made where no module is installed.
  if (keygen->parsed()) {
    if (keygenPath == "-")
      return usageError(
          "keygen writes the key only to a new file, readable by you alone, never to standard "
          "output: give a file name");
    requireNewKeyFilePath(keygenPath);
    generateKeyFile(keygenPath);
    return 0;
  }

  // Only the kind of source and its path are recorded here; the secret itself is not read yet.
  // Settling this before the module is loaded means a forgotten key option is reported as a usage
  // error even if the module is missing too.
  KeySource source;
  if (encrypt->parsed() || decrypt->parsed()) {
    if (!keyPath.empty()) {
      source = {KeySource::Kind::KeyFile, keyPath};
    } else if (passphraseFromTerminal) {
      source = {KeySource::Kind::PassphraseTerminal, {}};
    } else if (!passphrasePath.empty()) {
      source = {KeySource::Kind::PassphraseFile, passphrasePath};
    } else {
      return usageError("one of --key-file, --passphrase and --passphrase-file is required");
    }
  }

  // argv[0] is just a fallback for finding the executable's folder; defaultModulePath throws
  // Failure when it finds no folder to go by, and --module avoids the search.
  if (modulePath.empty()) modulePath = defaultModulePath(argv[0]);
  const CipherModule module(modulePath);

  // info, selftest and check return before requireUsable is called, so they can still describe or
  // test a module that it would turn down.
  if (info->parsed()) return showInfo(module);
  if (selftest->parsed()) return runSelfTest(module);
  // Any nonzero result of the suite is reduced to status 1, so it cannot be mistaken for the usage
  // status 2.
  if (check->parsed()) return wxd::runConformance(module.loaded(), stdout) == 0 ? 0 : kExitFailed;
  if (bench->parsed()) {
    module.requireUsable();
    runBench(module, benchSeconds, stdout);
    return 0;
  }

  // encrypt and decrypt: the module is checked before any secret is read or any data touched.
  module.requireUsable();
  // Has to precede encryptFile and decryptFile: once they hold a key or plaintext, a crash could
  // otherwise write that memory to a core file.
  disableCoreDumps();
  if (encrypt->parsed())
    encryptFile(module, source, job);
  else
    decryptFile(module, source, job);
  return 0;
}

}  // namespace wxdhost

namespace {

// Standard output is flushed first so that results already printed come before the error, and the
// progress line is cleared so that the message does not land in the middle of it.
int runAndReport(int argc, char** argv) {
  try {
    return wxdhost::run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    wxdhost::clearProgressLine();
    std::fprintf(stderr, "wxdhost: %s\n", e.what());
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
// The wide-character entry, so that file names outside the ANSI code page arrive intact; inside
// the tool they are UTF-8, and so is what it writes to the console.
int wmain(int argc, wchar_t** wideArgv) {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(wxdhost::utf8FromWide(wideArgv[i], std::wcslen(wideArgv[i])));
  // The pointers refer to the strings in `args`, so they are collected once that vector is
  // complete: growing it could move the strings and leave them dangling. The null at the end
  // follows the usual argv convention.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return runAndReport(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  return runAndReport(argc, argv);
}
#endif
