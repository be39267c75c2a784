// SPDX-License-Identifier: MIT
// main.cpp - the command line of wxdhost: info, selftest, check, encrypt, decrypt, keygen, bench.
//
// Exit status: 0 done, 1 failed (one line on stderr names the problem), 2 usage error.
#include <cstdio>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench.h"
#include "conformance.h"
#include "driver.h"
#include "failure.h"
#include "file_crypt.h"
#include "key_file.h"
#include "module_path.h"
#include "os.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef WXDHOST_VERSION
#define WXDHOST_VERSION "0"
#endif

namespace wxdhost {

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int showInfo(const Driver& driver) {
  const DriverInfo info = driver.info();
  std::printf("module        %s\n", driver.path().c_str());
  std::printf("name          %s\n", info.hasName ? info.name.c_str() : "(null address)");
  std::printf("block size    %u bytes\n", static_cast<unsigned>(info.blockSize));
  std::printf("key size      %u bytes\n", static_cast<unsigned>(info.keySize));
  std::printf("IV size       %u bytes\n", static_cast<unsigned>(info.ivSize));
  std::printf("context size  %lu bytes\n", static_cast<unsigned long>(info.contextSize));
  std::printf("info bytes    %u %u\n", static_cast<unsigned>(info.infoByte10),
              static_cast<unsigned>(info.infoByte11));
  return 0;
}

int runSelfTest(const Driver& driver) {
  if (driver.selfTestPasses()) {
    std::printf("self-test passed\n");
    return 0;
  }
  std::printf("self-test failed\n");
  return kExitFailed;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Loads a cipher driver module, checks it, and encrypts or decrypts files with it.",
               "wxdhost"};
  app.set_version_flag("--version", "wxdhost " WXDHOST_VERSION);
  app.require_subcommand(1);
  // Options begin with '-' on every platform, so that a path like /tmp/x (Wine takes those) is
  // never read as a Windows-style option. Set before the subcommands, which inherit it.
  app.allow_windows_style_options(false);
  app.footer(
      "Exit status: 0 done, 1 failed, 2 usage error.\n"
      "Files are written in format version 3: every 64 KiB chunk is authenticated, and decryption\n"
      "releases nothing before its chunk has been verified. A file given as OUT is written "
      "through\n"
      "a temporary file beside it and put in place only when the whole run succeeds; an existing\n"
      "OUT is replaced only with --force. Standard output, devices and FIFOs are written "
      "directly:\n"
      "a decryption that fails there leaves the chunks verified before the failure written.");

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
    keyFile->excludes(terminal)->excludes(file);
    terminal->excludes(file);
    command->add_flag("--force", job.force, "replace OUT if it exists");
    command
        ->add_option("--threads", job.threads,
                     "worker threads (default: one per CPU wxdhost may run on)")
        ->type_name("N")
        ->check(CLI::Range(1u, 256u));
    CLI::Option* progressOn = command->add_flag_callback(
        "--progress", [&] { job.progress = ProgressMode::Always; },
        "show progress on stderr even when it is not a terminal");
    CLI::Option* progressOff = command->add_flag_callback(
        "--no-progress", [&] { job.progress = ProgressMode::Never; }, "show no progress");
    progressOn->excludes(progressOff);
    command->add_option("IN", job.inPath, "input file, - for standard input")->required();
    command->add_option("OUT", job.outPath, "output file, - for standard output")->required();
  };

  CLI::App* info = app.add_subcommand("info", "Show the module's driver information record");
  addModule(info);
  CLI::App* selftest = app.add_subcommand("selftest", "Run the module's self-test (exit 0: pass)");
  addModule(selftest);
  CLI::App* check = app.add_subcommand("check", "Run the conformance suite against the module");
  addModule(check);
  CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt IN into OUT, authenticated");
  addFiles(encrypt);
  CLI::App* decrypt = app.add_subcommand("decrypt", "Verify and decrypt IN, made by encrypt");
  addFiles(decrypt);
  decrypt->add_flag("--allow-unauthenticated", job.allowUnauthenticated,
                    "read format version 1, which has no authentication, into a regular file OUT");
  CLI::App* keygen =
      app.add_subcommand("keygen", "Write a new random key file (32 hexadecimal digits)");
  keygen->add_option("OUT", keygenPath, "the key file to create; it must not exist")->required();
  CLI::App* bench = app.add_subcommand("bench", "Measure encrypt and decrypt throughput");
  addModule(bench);
  bench->add_option("--seconds", benchSeconds, "time per measurement")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 60.0));

  auto usageError = [&](const std::string& message) {
    std::string command = "wxdhost";
    for (CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
    std::fprintf(stderr, "wxdhost: %s\ntry '%s --help'\n", message.c_str(), command.c_str());
    return kExitUsage;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(e.what());
  }

  installCleanupHandlers();
  if (keygen->parsed()) {
    generateKeyFile(keygenPath);
    return 0;
  }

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

  if (modulePath.empty()) modulePath = defaultModulePath(argv[0]);
  const Driver driver(modulePath);

  if (info->parsed()) return showInfo(driver);
  if (selftest->parsed()) return runSelfTest(driver);
  if (check->parsed()) return wxd::runConformance(driver.module(), stdout) == 0 ? 0 : kExitFailed;
  if (bench->parsed()) {
    driver.requireUsable();
    runBench(driver, benchSeconds, stdout);
    return 0;
  }

  // encrypt and decrypt: the module is checked before any secret is read or any data touched.
  driver.requireUsable();
  disableCoreDumps();
  if (encrypt->parsed())
    encryptFile(driver, source, job);
  else
    decryptFile(driver, source, job);
  return 0;
}

}  // namespace wxdhost

namespace {

int runAndReport(int argc, char** argv) {
  try {
    return wxdhost::run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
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
