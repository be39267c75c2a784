/* idea_driver.h - the interface of the IDEA/CBC cipher driver module "IDEA.wxd".
 *
 * A host loads the module (LoadLibrary, dlopen), resolves the seven exports by
 * name and calls them through the function-pointer types below. Everything the
 * driver works on lives in host memory: the driver information record, the
 * 112-byte work context, the 16-byte key, the 8-byte IV and the data buffers.
 * None of them needs any alignment. Nothing is validated: the host passes valid
 * addresses of the stated sizes.
 */
#ifndef IDEA_DRIVER_H
#define IDEA_DRIVER_H

#include <stdint.h>

/* Every export and the host's IV callback use the platform's C convention:
 * on 32-bit x86 that is cdecl (the caller removes the arguments). Platforms
 * with a single convention need no annotation. */
#if defined(__i386__) || defined(_M_IX86)
#if defined(_MSC_VER) || defined(__MINGW32__)
#define IDEA_CALL __cdecl
#else
#define IDEA_CALL __attribute__((cdecl))
#endif
#else
#define IDEA_CALL
#endif

#define IDEA_MODULE_FILE_NAME "IDEA.wxd"
#define IDEA_DRIVER_NAME "IDEA/CBC WEXA Driver 2.0"

#define IDEA_BLOCK_SIZE 8
#define IDEA_KEY_SIZE 16
#define IDEA_IV_SIZE 8
#define IDEA_WORK_CONTEXT_SIZE 112

/* The driver information record: packed little-endian fields at fixed
 * offsets. `name` is as wide as an address, so on targets with 64-bit
 * addresses every field after it moves 4 bytes on and the record is 22 bytes
 * long; on 32-bit targets it is 18 bytes. Read and write it byte by byte at
 * these offsets, not through a C struct. */
#define IDEA_INFO_NAME_WIDTH ((int)sizeof(void*))
#define IDEA_INFO_OFFSET_SIZE 0                                   /* u16, set by the caller */
#define IDEA_INFO_OFFSET_NAME 2                                   /* address of the name text */
#define IDEA_INFO_OFFSET_BLOCK_SIZE (2 + IDEA_INFO_NAME_WIDTH)    /* u16: 8 */
#define IDEA_INFO_OFFSET_KEY_SIZE (4 + IDEA_INFO_NAME_WIDTH)      /* u16: 16 */
#define IDEA_INFO_OFFSET_INFO_BYTE_10 (6 + IDEA_INFO_NAME_WIDTH)  /* u8: 1 */
#define IDEA_INFO_OFFSET_INFO_BYTE_11 (7 + IDEA_INFO_NAME_WIDTH)  /* u8: 0 */
#define IDEA_INFO_OFFSET_IV_SIZE (8 + IDEA_INFO_NAME_WIDTH)       /* u16: 8 */
#define IDEA_INFO_OFFSET_CONTEXT_SIZE (10 + IDEA_INFO_NAME_WIDTH) /* u32: 112 */
#define IDEA_DRIVER_INFO_SIZE (14 + IDEA_INFO_NAME_WIDTH)

/* The work context: the 52 subkeys (u16, native order), then the chaining
 * value as two plain copies of its halves, bytes 4-7 first. */
#define IDEA_CONTEXT_OFFSET_SCHEDULE 0
#define IDEA_CONTEXT_OFFSET_CHAIN_WORD1 104 /* chaining-value bytes 4..7 */
#define IDEA_CONTEXT_OFFSET_CHAIN_WORD0 108 /* chaining-value bytes 0..3 */

/* `mode` of IDEA_CreateWorkContext and IDEA_ResetWorkContext; only the low
 * 16 bits are examined. */
#define IDEA_MODE_FILL_IV 0 /* the callback writes a fresh IV first */
#define IDEA_MODE_DECRYPT 1 /* at creation: the schedule is inverted for decryption */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes `count` (always 8) fresh IV bytes to `iv`. Its result is ignored. */
typedef int32_t(IDEA_CALL* IvFillProc)(uint8_t* iv, uint32_t count);

/* Ordinal 1. Copies the first `size` bytes (at most the record's length) of
 * the driver information into `info`, whose u16 `size` the caller has set. */
int32_t IDEA_CALL IDEA_GetDriverInfo(void* info);
/* Ordinal 2. 0 when the cipher core passes its known-answer round trip, else 1. */
int32_t IDEA_CALL IDEA_SelfTest(void);
/* Ordinal 3. Sets up a stream from the key; see IDEA_MODE_*. Returns 0. */
int32_t IDEA_CALL IDEA_CreateWorkContext(void* context, const uint8_t* key, uint32_t ignored,
                                         uint32_t mode, uint8_t* iv, IvFillProc fillIv);
/* Ordinal 4. Reloads the chaining value from `iv` (after the callback when the
 * low half of `mode` is 0); the schedule is untouched. */
void IDEA_CALL IDEA_ResetWorkContext(void* context, uint32_t mode, uint8_t* iv, IvFillProc fillIv);
/* Ordinal 5. Zeroes all 112 bytes of the context. Returns 0. */
int32_t IDEA_CALL IDEA_DestroyWorkContext(void* context);
/* Ordinal 6. CBC-encrypts floor(length / 8) blocks; `output` may equal
 * `input` or begin below it. Trailing bytes are neither read nor written. */
void IDEA_CALL IDEA_EncryptBuffer(void* context, const void* input, void* output, uint32_t length);
/* Ordinal 7. CBC-decrypts like IDEA_EncryptBuffer; a non-null `iv` restarts
 * the chain first (only when length is at least 8). */
void IDEA_CALL IDEA_DecryptBuffer(void* context, const void* input, void* output, uint32_t length,
                                  const void* iv);

/* Types for the addresses a host resolves. */
typedef int32_t(IDEA_CALL* IDEA_GetDriverInfoFn)(void* info);
typedef int32_t(IDEA_CALL* IDEA_SelfTestFn)(void);
typedef int32_t(IDEA_CALL* IDEA_CreateWorkContextFn)(void* context, const uint8_t* key,
                                                     uint32_t ignored, uint32_t mode, uint8_t* iv,
                                                     IvFillProc fillIv);
typedef void(IDEA_CALL* IDEA_ResetWorkContextFn)(void* context, uint32_t mode, uint8_t* iv,
                                                 IvFillProc fillIv);
typedef int32_t(IDEA_CALL* IDEA_DestroyWorkContextFn)(void* context);
typedef void(IDEA_CALL* IDEA_EncryptBufferFn)(void* context, const void* input, void* output,
                                              uint32_t length);
typedef void(IDEA_CALL* IDEA_DecryptBufferFn)(void* context, const void* input, void* output,
                                              uint32_t length, const void* iv);

#ifdef __cplusplus
}
#endif

#endif /* IDEA_DRIVER_H */
