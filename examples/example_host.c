/* SPDX-License-Identifier: MIT */
/* example_host.c - a complete host of the cipher driver module IDEA.wxd.
 *
 * It loads the module from its own folder (LoadLibraryExW on Windows, dlopen of a full path
 * elsewhere), resolves all seven exports,
 * checks the driver information record and the self-test, checks the cipher against the
 * published IDEA test vector, and encrypts and decrypts a message the way a real host does:
 * a fresh random IV from its callback, the chain carried across calls, a restart with a new IV.
 * Exit status 0 when every step holds, 1 otherwise.
 *
 *   example_host [PATH]          PATH: the module, by default IDEA.wxd beside the program
 *
 * C99 and C++ alike, warning-free under -Wall -Wextra -pedantic:
 *   cc  -std=c99   -Wall -Wextra -pedantic -I PREFIX/include example_host.c -o example_host -ldl
 *   c++ -std=c++17 -Wall -Wextra -pedantic -x c++ -I PREFIX/include example_host.c -ldl
 *   i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -I PREFIX/include example_host.c
 *       -o example_host.exe -lbcrypt
 */
/* readlink, which -std=c99 alone does not declare. */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200112L
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
/* windows.h first: bcrypt.h needs its types. */
#include <bcrypt.h>
typedef HMODULE module_handle;
typedef FARPROC module_symbol;
#else
#include <dlfcn.h>
#include <unistd.h>
typedef void* module_handle;
typedef void* module_symbol;
#endif

#include "idea_driver.h"

/* The published IDEA test vector as 16-bit words: key, plaintext, ciphertext. */
static const uint16_t published_key[8] = {0x0001, 0x0002, 0x0003, 0x0004,
                                          0x0005, 0x0006, 0x0007, 0x0008};
static const uint16_t published_plain[4] = {0x0000, 0x0001, 0x0002, 0x0003};
static const uint16_t published_cipher[4] = {0x11fb, 0xed2b, 0x0198, 0x6de5};

/* The seven exports. */
struct driver {
  IDEA_GetDriverInfoFn get_driver_info;
  IDEA_SelfTestFn self_test;
  IDEA_CreateWorkContextFn create_work_context;
  IDEA_ResetWorkContextFn reset_work_context;
  IDEA_DestroyWorkContextFn destroy_work_context;
  IDEA_EncryptBufferFn encrypt_buffer;
  IDEA_DecryptBufferFn decrypt_buffer;
};

/* An address from dlsym or GetProcAddress is copied into the function pointer with memcpy:
 * ISO C has no conversion from an object pointer to a function pointer, and the cast would
 * draw a warning under -pedantic. The two have the same size wherever the module loads. */
typedef char symbol_fits_function_pointer[sizeof(module_symbol) == sizeof(IDEA_SelfTestFn) ? 1
                                                                                           : -1];

static int resolve(module_handle module, const char* name, void* function, size_t size) {
#ifdef _WIN32
  module_symbol address = GetProcAddress(module, name);
#else
  module_symbol address = dlsym(module, name);
#endif
  if (address == NULL) {
    fprintf(stderr, "the module lacks the export %s\n", name);
    return 0;
  }
  memcpy(function, &address, size);
  return 1;
}

static int resolve_driver(module_handle module, struct driver* d) {
  return resolve(module, "IDEA_GetDriverInfo", &d->get_driver_info, sizeof d->get_driver_info) &&
         resolve(module, "IDEA_SelfTest", &d->self_test, sizeof d->self_test) &&
         resolve(module, "IDEA_CreateWorkContext", &d->create_work_context,
                 sizeof d->create_work_context) &&
         resolve(module, "IDEA_ResetWorkContext", &d->reset_work_context,
                 sizeof d->reset_work_context) &&
         resolve(module, "IDEA_DestroyWorkContext", &d->destroy_work_context,
                 sizeof d->destroy_work_context) &&
         resolve(module, "IDEA_EncryptBuffer", &d->encrypt_buffer, sizeof d->encrypt_buffer) &&
         resolve(module, "IDEA_DecryptBuffer", &d->decrypt_buffer, sizeof d->decrypt_buffer);
}

/* The record's fields are little-endian at fixed offsets and need no alignment. */
static uint32_t read_le(const uint8_t* bytes, int width) {
  uint32_t value = 0;
  int i;
  for (i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

static const char* read_name(const uint8_t* bytes) {
  uintptr_t address = 0;
  int i;
  for (i = IDEA_INFO_NAME_WIDTH - 1; i >= 0; --i) address = address << 8 | bytes[i];
  return (const char*)address;
}

/* The driver cannot report a failing IV source: it ignores the callback's result. So the
 * callback notes the failure here, and the host checks the note after each call. */
static int iv_source_failed = 0;

/* Fresh, unpredictable IV bytes from the system's generator for every new stream. */
static int32_t IDEA_CALL fill_iv(uint8_t* iv, uint32_t count) {
#ifdef _WIN32
  if (BCryptGenRandom(NULL, iv, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) iv_source_failed = 1;
#else
  FILE* source = fopen("/dev/urandom", "rb");
  if (source == NULL || fread(iv, 1, count, source) != count) iv_source_failed = 1;
  if (source != NULL) fclose(source);
#endif
  return 0;
}

static int check(int ok, const char* what) {
  printf("%-52s %s\n", what, ok ? "ok" : "FAILED");
  return ok;
}

/* Everything a host does, in order; returns 1 when every step holds. */
static int run(const struct driver* d) {
  int ok = 1;

  /* 1. The driver information: set `size`, and the driver fills that many bytes. */
  uint8_t info[IDEA_DRIVER_INFO_SIZE];
  memset(info, 0, sizeof info);
  info[IDEA_INFO_OFFSET_SIZE] = (uint8_t)IDEA_DRIVER_INFO_SIZE;
  d->get_driver_info(info);
  printf("driver name: %s\n", read_name(info + IDEA_INFO_OFFSET_NAME));
  ok &= check(read_le(info + IDEA_INFO_OFFSET_BLOCK_SIZE, 2) == IDEA_BLOCK_SIZE &&
                  read_le(info + IDEA_INFO_OFFSET_KEY_SIZE, 2) == IDEA_KEY_SIZE &&
                  read_le(info + IDEA_INFO_OFFSET_IV_SIZE, 2) == IDEA_IV_SIZE &&
                  read_le(info + IDEA_INFO_OFFSET_CONTEXT_SIZE, 4) == IDEA_WORK_CONTEXT_SIZE &&
                  strcmp(read_name(info + IDEA_INFO_OFFSET_NAME), IDEA_DRIVER_NAME) == 0,
              "driver information: name and sizes");

  /* 2. The module's own round trip. */
  ok &= check(d->self_test() == 0, "self-test");

  /* 3. The published vector: key words go in high byte first, data words low byte first.
   * One block under a zero IV is the bare block cipher. */
  uint8_t key[IDEA_KEY_SIZE], plain[IDEA_BLOCK_SIZE], expected[IDEA_BLOCK_SIZE];
  uint8_t block[IDEA_BLOCK_SIZE], zero_iv[IDEA_IV_SIZE];
  int i;
  for (i = 0; i < 8; ++i) {
    key[2 * i] = (uint8_t)(published_key[i] >> 8);
    key[2 * i + 1] = (uint8_t)(published_key[i] & 0xff);
  }
  for (i = 0; i < 4; ++i) {
    plain[2 * i] = (uint8_t)(published_plain[i] & 0xff);
    plain[2 * i + 1] = (uint8_t)(published_plain[i] >> 8);
    expected[2 * i] = (uint8_t)(published_cipher[i] & 0xff);
    expected[2 * i + 1] = (uint8_t)(published_cipher[i] >> 8);
  }
  memset(zero_iv, 0, sizeof zero_iv);

  uint8_t context[IDEA_WORK_CONTEXT_SIZE];
  d->create_work_context(context, key, 0, IDEA_MODE_GIVEN_IV, zero_iv, NULL);
  d->encrypt_buffer(context, plain, block, sizeof block);
  ok &= check(memcmp(block, expected, sizeof block) == 0, "published vector, encryption");
  d->create_work_context(context, key, 0, IDEA_MODE_DECRYPT, zero_iv, NULL);
  d->decrypt_buffer(context, block, block, sizeof block, NULL); /* in place */
  ok &= check(memcmp(block, plain, sizeof block) == 0, "published vector, decryption");
  d->destroy_work_context(context);

  /* 4. A stream as a real host runs it: a key of its own, a fresh IV from the callback, data
   * in whole blocks (padding is the host's affair), the chain carried from call to call. */
  static const char message[24] = "Three blocks of a text."; /* 23 characters and a zero */
  const uint8_t stream_key[IDEA_KEY_SIZE] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  uint8_t iv[IDEA_IV_SIZE], cipher[sizeof message], back[sizeof message];
  uint8_t encrypting[IDEA_WORK_CONTEXT_SIZE], decrypting[IDEA_WORK_CONTEXT_SIZE];

  d->create_work_context(encrypting, stream_key, 0, IDEA_MODE_FILL_IV, iv, fill_iv);
  ok &= check(!iv_source_failed, "fresh IV from the callback");
  d->encrypt_buffer(encrypting, message, cipher, 8); /* two calls, one chain */
  d->encrypt_buffer(encrypting, message + 8, cipher + 8, 16);
  /* The IV is not part of the ciphertext: the host stores or sends it beside it. */
  d->create_work_context(decrypting, stream_key, 0, IDEA_MODE_DECRYPT, iv, NULL);
  d->decrypt_buffer(decrypting, cipher, back, sizeof back, NULL);
  ok &= check(memcmp(back, message, sizeof message) == 0 &&
                  memcmp(cipher, message, sizeof message) != 0,
              "round trip of three blocks in two calls");

  /* 5. The next message under the same key: a new IV restarts the encrypting chain, and the
   * decryption takes it as its `iv` argument; no key work is repeated. */
  d->reset_work_context(encrypting, IDEA_MODE_FILL_IV, iv, fill_iv);
  ok &= check(!iv_source_failed, "fresh IV for the second message");
  d->encrypt_buffer(encrypting, message, cipher, sizeof cipher);
  d->decrypt_buffer(decrypting, cipher, back, sizeof back, iv);
  ok &= check(memcmp(back, message, sizeof message) == 0, "second message after a reset");

  /* 6. Wipe the subkeys; the memory stays the host's. */
  d->destroy_work_context(encrypting);
  d->destroy_work_context(decrypting);
  memset(key, 0, sizeof key);
  return ok;
}

/* The module beside the program, whatever the current folder is. A bare file name would not
 * do: dlopen searches the library path for it, never the program's folder ("./IDEA.wxd" is the
 * current folder), and LoadLibrary follows the DLL search order, the current folder and PATH
 * included, where another file of that name may lie. */
#ifdef _WIN32
static module_handle module_beside_program(void) {
  /* Only the program's own folder is searched (Windows 8, or 7 with KB2533623). */
  return LoadLibraryExW(L"" IDEA_MODULE_FILE_NAME, NULL, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}
#else
static char module_path[4096];

static const char* module_beside_program(void) {
  /* The program's full path, cut after its last '/'. Where there is no /proc, dladdr on one of
   * the program's own functions gives the same. */
  const size_t name = sizeof IDEA_MODULE_FILE_NAME;
  ssize_t length = readlink("/proc/self/exe", module_path, sizeof module_path - name);
  if (length <= 0) return NULL;
  while (length > 0 && module_path[length - 1] != '/') --length;
  memcpy(module_path + length, IDEA_MODULE_FILE_NAME, name);
  return module_path;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  const char* path = argc > 1 ? argv[1] : IDEA_MODULE_FILE_NAME " beside the program";
  module_handle module = argc > 1 ? LoadLibraryA(argv[1]) : module_beside_program();
  if (module == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
    return 1;
  }
#else
  const char* path = argc > 1 ? argv[1] : module_beside_program();
  module_handle module = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (path == NULL) {
    fprintf(stderr, "cannot find the program's own folder in /proc/self/exe\n");
    return 1;
  }
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
#endif

  struct driver d;
  const int ok = resolve_driver(module, &d) && run(&d);
  printf("%s\n", ok ? "all steps passed" : "FAILED");

#ifdef _WIN32
  FreeLibrary(module);
#else
  dlclose(module);
#endif
  return ok ? 0 : 1;
}
