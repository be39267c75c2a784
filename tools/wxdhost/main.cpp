// main.cpp - the command line of wxdhost: info, selftest, check, encrypt, decrypt, bench.
//
// Exit status: 0 done, 1 failed (one line on stderr names the problem), 2 usage error.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "bench.h"
#include "conformance.h"
#include "driver.h"
#include "failure.h"
#include "file_crypt.h"
#include "key_file.h"
#include "module_path.h"
#include "os.h"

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
      "A file given as OUT is written through a temporary file beside it and replaced only when\n"
      "the whole run succeeds. Standard output (OUT \"-\") cannot be taken back: a decryption\n"
      "that fails at the end leaves everything before the last block written there.");

  std::string modulePath;
  std::string keyPath;
  std::string inPath;
  std::string outPath;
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
    command
        ->add_option("--key-file", keyPath,
                     "file holding the key: 16 raw bytes, or 32 hexadecimal digits")
        ->type_name("KEY")
        ->required();
    command->add_option("IN", inPath, "input file, - for standard input")->required();
    command->add_option("OUT", outPath, "output file, - for standard output")->required();
  };

  CLI::App* info = app.add_subcommand("info", "Show the module's driver information record");
  addModule(info);
  CLI::App* selftest = app.add_subcommand("selftest", "Run the module's self-test (exit 0: pass)");
  addModule(selftest);
  CLI::App* check = app.add_subcommand("check", "Run the conformance suite against the module");
  addModule(check);
  CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt IN into OUT under a fresh random IV");
  addFiles(encrypt);
  CLI::App* decrypt = app.add_subcommand("decrypt", "Decrypt IN, made by encrypt, into OUT");
  addFiles(decrypt);
  CLI::App* bench = app.add_subcommand("bench", "Measure encrypt and decrypt throughput");
  addModule(bench);
  bench->add_option("--seconds", benchSeconds, "time per measurement")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 60.0));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "wxdhost: %s\n%s", e.what(), app.help().c_str());
    return kExitUsage;
  }

  if (modulePath.empty()) modulePath = defaultModulePath();
  const Driver driver(modulePath);

  if (info->parsed()) return showInfo(driver);
  if (selftest->parsed()) return runSelfTest(driver);
  if (check->parsed()) return wxd::runConformance(driver.module(), stdout) == 0 ? 0 : kExitFailed;
  if (bench->parsed()) {
    driver.requireUsable();
    runBench(driver, benchSeconds, stdout);
    return 0;
  }

  // encrypt and decrypt: the module is checked before the key is read or any data touched.
  driver.requireUsable();
  disableCoreDumps();
  Key key;
  readKeyFile(keyPath, key);
  if (encrypt->parsed())
    encryptFile(driver, key, inPath, outPath);
  else
    decryptFile(driver, key, inPath, outPath);
  return 0;
}

}  // namespace wxdhost

int main(int argc, char** argv) {
  try {
    return wxdhost::run(argc, argv);
  } catch (const wxdhost::Failure& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "wxdhost: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "wxdhost: %s\n", e.what());
  }
  return 1;
}
