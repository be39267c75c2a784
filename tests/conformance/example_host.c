/* example_host.c - a host written in C: loads the module, encrypts two blocks under a
 * fresh IV from its callback and decrypts them again. Exits with 0 on a round trip. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "idea_driver.h"

/* The host's IV source; a real host writes random bytes. */
static int32_t IDEA_CALL fill_iv(uint8_t* iv, uint32_t count) {
  uint32_t i;
  for (i = 0; i < count; ++i) iv[i] = (uint8_t)(0xa0 + i);
  return 0;
}

int main(int argc, char** argv) {
  void* module = dlopen(argc > 1 ? argv[1] : "./" IDEA_MODULE_FILE_NAME, RTLD_NOW);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  IDEA_GetDriverInfoFn get_info = (IDEA_GetDriverInfoFn)dlsym(module, "IDEA_GetDriverInfo");
  IDEA_CreateWorkContextFn create =
      (IDEA_CreateWorkContextFn)dlsym(module, "IDEA_CreateWorkContext");
  IDEA_EncryptBufferFn encrypt = (IDEA_EncryptBufferFn)dlsym(module, "IDEA_EncryptBuffer");
  IDEA_DecryptBufferFn decrypt = (IDEA_DecryptBufferFn)dlsym(module, "IDEA_DecryptBuffer");
  IDEA_DestroyWorkContextFn destroy =
      (IDEA_DestroyWorkContextFn)dlsym(module, "IDEA_DestroyWorkContext");
  if (!get_info || !create || !encrypt || !decrypt || !destroy) {
    fprintf(stderr, "not a driver module\n");
    return 1;
  }

  /* The record is bytes at fixed offsets; `size` says how many of them to fill. */
  uint8_t info[IDEA_DRIVER_INFO_SIZE] = {IDEA_DRIVER_INFO_SIZE, 0};
  get_info(info);
  const uint8_t* size = info + IDEA_INFO_OFFSET_CONTEXT_SIZE;
  const uint32_t context_size =
      size[0] | size[1] << 8 | (uint32_t)size[2] << 16 | (uint32_t)size[3] << 24;

  const uint8_t key[IDEA_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const char plain[16] = "two blocks here";
  uint8_t iv[IDEA_IV_SIZE];
  uint8_t encrypting[IDEA_WORK_CONTEXT_SIZE], decrypting[IDEA_WORK_CONTEXT_SIZE];
  uint8_t cipher[16], back[16];

  create(encrypting, key, 0, IDEA_MODE_FILL_IV, iv, fill_iv); /* fill_iv writes iv */
  encrypt(encrypting, plain, cipher, sizeof cipher);
  create(decrypting, key, 0, IDEA_MODE_DECRYPT, iv, NULL); /* the same key and IV */
  decrypt(decrypting, cipher, back, sizeof back, NULL);
  destroy(encrypting); /* wipes the subkeys */
  destroy(decrypting);

  const int ok = context_size == sizeof encrypting && memcmp(back, plain, 16) == 0 &&
                 memcmp(cipher, plain, 16) != 0;
  printf("%s\n", ok ? "round trip ok" : "round trip FAILED");
  dlclose(module);
  return ok ? 0 : 1;
}
