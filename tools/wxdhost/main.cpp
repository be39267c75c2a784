// SPDX-License-Identifier: MIT
// main.cpp - the command line of wxdhost: info, selftest, check, encrypt, decrypt, keygen, bench.
//
// Exit status: 0 done, 1 failed (one line on stderr names the problem), 2 a mistaken command
// line (one line that names the fix, then where help is).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench.h"
#include "cipher_module.h"
#include "conformance/suite.h"
#include "failure.h"
#include "file_crypt.h"
#include "key_file.h"
#include "mistakes.h"
#include "module_path.h"
#include "ordered_pool.h"
#include "os.h"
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

int showInfo(const CipherModule& module) {
  const wxd::DriverInfo info = module.info();
  std::printf("module        %s\n", module.path().c_str());
  // A bound on the length, in case the text lacks its terminating zero.
  constexpr std::size_t kNameBound = 256;
  // A module's record may hold any address: the text is copied through a read that cannot fault.
  char name[kNameBound];
  const std::size_t readable =
      info.name != nullptr ? copyReadable(info.name, name, sizeof name) : 0;
  std::size_t length = 0;
  while (length < readable && name[length] != '\0') ++length;
  if (info.name == nullptr)
    std::printf("name          (null address)\n");
  else if (readable == 0)
    std::printf("name          (unreadable)\n");
  else
    std::printf("name          %.*s\n", static_cast<int>(length), name);
  std::printf("block size    %u bytes\n", static_cast<unsigned>(info.blockSize));
  std::printf("key size      %u bytes\n", static_cast<unsigned>(info.keySize));
  std::printf("IV size       %u bytes\n", static_cast<unsigned>(info.ivSize));
  std::printf("context size  %lu bytes\n", static_cast<unsigned long>(info.contextSize));
  std::printf("info bytes    %u %u\n", static_cast<unsigned>(info.firstInfoByte),
              static_cast<unsigned>(info.secondInfoByte));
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

// A path of the command line (UTF-8) as std::filesystem takes it.
std::filesystem::path pathOf(const std::string& path) {
  return std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size());
}

std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool isFolder(const std::string& path) {
  std::error_code error;
  return path != "-" && std::filesystem::is_directory(pathOf(path), error);
}

// A key file is only ever created, never written over something, and never shown: standard
// output may be a terminal, a log or a pipe that keeps it.
void requireNewKeyFilePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(pathOf(path), error);
  if (!error && std::filesystem::exists(status))
    throw Failure(quotedName(path) +
                  " exists; keygen writes only a new file (readable by its owner alone), "
                  "never over a file, a link or a device");
}

// keygen's OUT as the standard output or a device: "-", a name of a standard stream
// (/dev/stdout, /dev/fd/1), or what is no file and no folder once links are followed (a terminal,
// a pipe, /dev/null). Each is the one mistake, and is told as "-" is.
bool namesStreamOrDevice(const std::string& path) {
  if (path == "-") return true;
  for (const char* stream : {"/dev/std", "/dev/fd/", "/proc/self/fd/"})
    if (path.rfind(stream, 0) == 0) return true;
#ifdef _WIN32
  // The devices that Windows finds by name in every folder (CON, NUL, COM1, ...), with or
  // without an extension, and the device namespace.
  if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
  std::string name = utf8Of(pathOf(path).filename());
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (name == device) return true;
  if (name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) &&
      name[3] >= '1' && name[3] <= '9')
    return true;
#endif
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(pathOf(path), error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_directory(status);
}

// A name as the shell takes it back, for the commands the messages suggest.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._/-+=:,@%~") == std::string::npos;
  return plain ? word : quotedName(word);
}

// What the command line gives; the parser writes into it.
struct Options {
  std::string modulePath;
  std::string keyPath;
  std::string passphrasePath;
  bool passphraseFromTerminal = false;
  FileJob job;
  std::string threads;  // checked after parsing, so that a mistake is told in the tool's words
  std::string keygenPath;
  std::string benchSeconds;
};

// The commands, to ask which one was given.
struct Commands {
  CLI::App* info;
  CLI::App* selftest;
  CLI::App* check;
  CLI::App* encrypt;
  CLI::App* decrypt;
  CLI::App* keygen;
  CLI::App* bench;
};

// --help in the tool's words: an option's value by the name its description uses (N, KEY, PATH),
// without the parser's types, ranges, exclusions and REQUIRED marks, which the descriptions and
// the footers say in words.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() {
    label("Positionals", "Files");
    label("Subcommands", "Commands");
    label("SUBCOMMAND", "COMMAND");
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_positional() || option->get_items_expected_max() == 0) return {};
    return " " + option->get_type_name();
  }
};

// Set before the commands are added, which take the formatter and the help flag from the tool.
void describeTool(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("--version", "wxdhost " WXDHOST_VERSION, "show the version and exit");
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
}

void addModule(CLI::App* command, Options& o) {
  command
      ->add_option("--module", o.modulePath,
                   "driver module to load (default: the " + std::string(IDEA_MODULE_FILE_NAME) +
                       " beside wxdhost)")
      ->type_name("PATH");
}

void addFiles(CLI::App* command, Options& o) {
  addModule(command, o);
  CLI::Option* keyFile =
      command
          ->add_option("--key-file", o.keyPath,
                       "file holding the key: 16 raw bytes, or 32 hexadecimal digits")
          ->type_name("KEY");
  CLI::Option* terminal = command->add_flag("--passphrase", o.passphraseFromTerminal,
                                            "read a passphrase from the terminal, without echo");
  CLI::Option* file = command
                          ->add_option("--passphrase-file", o.passphrasePath,
                                       "take the passphrase from the first line of this file")
                          ->type_name("FILE");
  keyFile->excludes(terminal)->excludes(file);
  terminal->excludes(file);
  command->add_flag("--force", o.job.force, "replace OUT if it exists");
  command
      ->add_option("--threads", o.threads,
                   "worker threads, 1 to " + std::to_string(kMaxThreads) +
                       " (default: one per CPU wxdhost may run on)")
      ->type_name("N");
  CLI::Option* progressOn = command->add_flag_callback(
      "--progress", [&o] { o.job.progress = ProgressMode::Always; },
      "show progress on stderr from the start, also when it is not a terminal");
  CLI::Option* progressOff = command->add_flag_callback(
      "--no-progress", [&o] { o.job.progress = ProgressMode::Never; }, "show no progress");
  progressOn->excludes(progressOff);
  command->add_option("IN", o.job.inPath, "input file, - for standard input")->required();
  command->add_option("OUT", o.job.outPath, "output file, - for standard output")->required();
}

// Each command's help ends in examples of its own instead of the whole tool's footer.
Commands addCommands(CLI::App& app, Options& o) {
  Commands c{};
  c.info = app.add_subcommand("info", "Show the module's driver information record");
  addModule(c.info, o);
  c.info->footer("Example:\n  wxdhost info --module ./IDEA.wxd");
  c.selftest = app.add_subcommand("selftest", "Run the module's self-test (exit 0: pass)");
  addModule(c.selftest, o);
  c.selftest->footer("Example:\n  wxdhost selftest && echo the module works");
  c.check = app.add_subcommand("check", "Run the conformance suite against the module");
  addModule(c.check, o);
  c.check->footer("Example:\n  wxdhost check --module build/IDEA.wxd");
  c.encrypt = app.add_subcommand("encrypt", "Encrypt IN into OUT, authenticated");
  addFiles(c.encrypt, o);
  c.encrypt->footer(
      "One of --key-file, --passphrase and --passphrase-file gives the key.\n"
      "Examples:\n"
      "  wxdhost encrypt --key-file my.key notes.txt notes.wxdh\n"
      "  wxdhost encrypt --passphrase notes.txt notes.wxdh      (asks twice, without echo)\n"
      "  tar -cf - photos | wxdhost encrypt --key-file my.key - photos.tar.wxdh");
  c.decrypt = app.add_subcommand("decrypt", "Verify and decrypt IN, made by encrypt");
  addFiles(c.decrypt, o);
  c.decrypt->footer(
      "One of --key-file, --passphrase and --passphrase-file gives the key.\n"
      "Examples:\n"
      "  wxdhost decrypt --key-file my.key notes.wxdh notes.txt\n"
      "  wxdhost decrypt --passphrase-file pass.txt notes.wxdh -   (to standard output)\n"
      "  wxdhost decrypt --key-file my.key photos.tar.wxdh - | tar -xf -");
  c.decrypt->add_flag(
      "--allow-unauthenticated", o.job.allowUnauthenticated,
      "read format version 1, which has no authentication, into a regular file OUT");
  c.keygen = app.add_subcommand("keygen", "Write a new random key file (32 hexadecimal digits)");
  c.keygen->add_option("OUT", o.keygenPath, "the key file to create; it must not exist")
      ->required();
  c.keygen->footer(
      "The file is made readable by its owner only; the key is never written anywhere else.\n"
      "Example:\n  wxdhost keygen ~/.config/my.key");
  c.bench = app.add_subcommand("bench", "Measure encrypt and decrypt throughput");
  addModule(c.bench, o);
  c.bench
      ->add_option("--seconds", o.benchSeconds,
                   "time of each measurement in seconds, 0.001 to 60 (default 0.25)")
      ->type_name("S");
  c.bench->footer("Example:\n  wxdhost bench --seconds 1");
  for (CLI::App* command : app.get_subcommands({})) command->group("Commands");
  return c;
}

// One line that names the problem, one that says where help is; `command` defaults to the
// commands given.
int usageError(const CLI::App& app, const std::string& message, std::string command = {}) {
  if (command.empty()) {
    command = "wxdhost";
    for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
  }
  std::fprintf(stderr, "wxdhost: %s\ntry '%s --help'\n", message.c_str(), command.c_str());
  return kExitUsage;
}

// A count of threads as --threads gives it, or none where the text is not one.
std::optional<unsigned> threadCount(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long count = std::stoul(text);
  if (count < 1 || count > kMaxThreads) return std::nullopt;
  return static_cast<unsigned>(count);
}

// Seconds as --seconds gives them, or none where the text is not a number in the range.
std::optional<double> benchSecondsOf(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(seconds >= 0.001 && seconds <= 60.0))
    return std::nullopt;
  return seconds;
}

// The key option as it was given, for the commands a message suggests.
std::string keyWords(const Options& o) {
  if (!o.keyPath.empty()) return "--key-file " + shellWord(o.keyPath);
  if (!o.passphrasePath.empty()) return "--passphrase-file " + shellWord(o.passphrasePath);
  return "--passphrase";
}

// A folder given as IN or OUT, told before any work with the command that does what was meant.
std::optional<std::string> folderMistake(const Options& o, bool encrypting) {
  const FileJob& job = o.job;
  if (isFolder(job.inPath)) {
    if (!encrypting)
      return quotedName(job.inPath) + " is a folder; decrypt reads one file that encrypt made";
    const std::string out =
        isFolder(job.outPath) || job.outPath == "-" ? "OUT" : shellWord(job.outPath);
    return quotedName(job.inPath) +
           " is a folder; wxdhost encrypts one file or stream, so make one of it with tar: tar -cf "
           "- " +
           shellWord(job.inPath) + " | wxdhost encrypt " + keyWords(o) + " - " + out;
  }
  if (isFolder(job.outPath)) {
    if (!encrypting)
      return quotedName(job.outPath) +
             " is a folder; give the name of the file to write, or unpack a tar stream into it: "
             "wxdhost decrypt " +
             keyWords(o) + " " + shellWord(job.inPath) + " - | tar -xf - -C " +
             shellWord(job.outPath);
    return quotedName(job.outPath) +
           " is a folder; give the name of the file to write in it, e.g. " +
           shellWord(
               job.outPath + "/" +
               (job.inPath == "-" ? std::string("out") : utf8Of(pathOf(job.inPath).filename())) +
               ".wxdh");
  }
  return std::nullopt;
}

// The key source the options name, or none when they name none.
std::optional<KeySource> keySourceOf(const Options& o) {
  if (!o.keyPath.empty()) return KeySource{KeySource::Kind::KeyFile, o.keyPath};
  if (o.passphraseFromTerminal) return KeySource{KeySource::Kind::PassphraseTerminal, {}};
  if (!o.passphrasePath.empty())
    return KeySource{KeySource::Kind::PassphraseFile, o.passphrasePath};
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Loads a cipher driver module, checks it, and encrypts or decrypts files with it.",
               "wxdhost"};
  describeTool(app);
  Options options;
  const Commands c = addCommands(app, options);
  if (const std::optional<Mistake> mistake = commonMistake(app, argc, argv))
    return usageError(app, mistake->message, mistake->helpCommand);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExcludesError& e) {
    return usageError(app, std::string(e.what()) +
                               "; give one of --key-file, --passphrase and --passphrase-file");
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(app, e.what());
  }

  // Whether the command given has the option, given: an empty value is no value left out.
  const auto given = [&app](const char* name) {
    for (const CLI::App* sub : app.get_subcommands()) {
      const CLI::Option* option = sub->get_option_no_throw(name);
      if (option != nullptr && option->count() > 0) return true;
    }
    return false;
  };
  // An empty path would otherwise stand for the default module without a word.
  if (given("--module") && options.modulePath.empty())
    return usageError(app, "--module needs a path; leave it out for the default module, the " +
                               std::string(IDEA_MODULE_FILE_NAME) + " beside wxdhost");
  if (given("--threads")) {
    const std::optional<unsigned> threads = threadCount(options.threads);
    if (!threads)
      return usageError(app, "--threads takes a whole number from 1 to " +
                                 std::to_string(kMaxThreads) + ", not " +
                                 quotedName(options.threads));
    options.job.threads = *threads;
  }
  double benchSeconds = 0.25;
  if (given("--seconds")) {
    const std::optional<double> seconds = benchSecondsOf(options.benchSeconds);
    if (!seconds)
      return usageError(app, "--seconds takes a number of seconds from 0.001 to 60, not " +
                                 quotedName(options.benchSeconds));
    benchSeconds = *seconds;
  }

  installCleanupHandlers();
  if (c.keygen->parsed()) {
    if (namesStreamOrDevice(options.keygenPath))
      return usageError(
          app,
          "keygen writes the key only to a new file, readable by you alone, never to standard "
          "output or a device: give a file name");
    requireNewKeyFilePath(options.keygenPath);
    generateKeyFile(options.keygenPath);
    return 0;
  }

  const bool files = c.encrypt->parsed() || c.decrypt->parsed();
  const std::optional<KeySource> source = keySourceOf(options);
  if (files && !source)
    return usageError(app, "one of --key-file, --passphrase and --passphrase-file is required");
  if (files)
    if (const std::optional<std::string> folder = folderMistake(options, c.encrypt->parsed()))
      return usageError(app, *folder);

  if (options.modulePath.empty()) options.modulePath = defaultModulePath(argv[0]);
  const CipherModule module(options.modulePath);

  if (c.info->parsed()) return showInfo(module);
  if (c.selftest->parsed()) return runSelfTest(module);
  if (c.check->parsed()) return wxd::runConformance(module.loaded(), stdout) == 0 ? 0 : kExitFailed;
  if (c.bench->parsed()) {
    module.requireUsable();
    runBench(module, benchSeconds, stdout);
    return 0;
  }

  // encrypt and decrypt: the module is checked before any secret is read or any data touched.
  module.requireUsable();
  disableCoreDumps();
  if (c.encrypt->parsed())
    encryptFile(module, *source, options.job);
  else
    decryptFile(module, *source, options.job);
  return 0;
}

}  // namespace wxdhost

namespace {

int runAndReport(int argc, char** argv) {
  try {
    return wxdhost::run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    wxdhost::clearProgressLine();
    std::fprintf(stderr, "wxdhost: %s\n", wxdhost::messageOf(e).c_str());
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
