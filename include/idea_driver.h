/* SPDX-License-Identifier: MIT */
/* idea_driver.h - the interface of the IDEA/CBC cipher driver module "IDEA.wxd", for the
 * authors of hosts that load it. C99 and C++.
 *
 * USING THE MODULE
 *   Load the module file, resolve the seven exports by name (on Windows also by ordinal, 1
 *   to 7) and call them through the IDEA_*Fn types below. examples/example_host.c is a
 *   complete host. The module imports nothing, allocates nothing and keeps no state:
 *   everything it works on is host memory passed to each call (the driver information
 *   record, the 112-byte work context, the 16-byte key, the 8-byte IV and the data buffers).
 *   None of it needs any alignment.
 *
 * LOADING IT FROM THE HOST'S OWN FOLDER
 *   A bare IDEA_MODULE_FILE_NAME does not find the copy beside the host:
 *   - Linux: dlopen("IDEA.wxd") searches the library path, never the program's folder, and
 *     "./IDEA.wxd" is the current folder. Take the program's path from
 *     readlink("/proc/self/exe") (or dladdr on one of the host's own functions), cut it after
 *     the last '/', append IDEA_MODULE_FILE_NAME and dlopen that full path.
 *   - Windows: LoadLibrary("IDEA.wxd") follows the DLL search order (the current folder and
 *     PATH too). Use LoadLibraryExW(L"IDEA.wxd", NULL, LOAD_LIBRARY_SEARCH_APPLICATION_DIR),
 *     or a full path built from GetModuleFileNameW(NULL, ...).
 *
 * NOTHING IS VALIDATED
 *   No export tests a pointer, a length, a mode or the state of a context, and none reports
 *   an error. The preconditions stated at each export are the host's to keep; where one is
 *   broken the module does not notice: a null or short pointer makes it read or write
 *   outside the host's memory (a crash, or corrupted host data), and a context of the wrong
 *   direction or key gives wrong output without any report. IDEA_SelfTest is the one check
 *   the module offers; a host should refuse a module whose self-test fails.
 *
 * BYTE ORDER
 *   - Key: 16 bytes read as eight 16-bit words, HIGH byte first (big-endian).
 *   - Data: every 8-byte block is read and written as four 16-bit words, LOW byte first
 *     (little-endian). Ciphertext is exactly as long as the plaintext; the IV is not in it.
 *   - Driver information record: every multi-byte field little-endian, on every machine.
 *   - Work context: bytes 0..103 are the 52 subkeys as 16-bit words in the MACHINE'S order
 *     (big-endian on s390x), the module's own working copy; bytes 104..111 are plain copies
 *     of the chaining value's bytes, the same bytes on every machine.
 *   Keys, data and the driver information mean the same on every machine; a work context is
 *   never moved between machines (create one from the key where it is used). The published
 *   IDEA test vector, as 16-bit words and as the bytes the module takes and gives:
 *
 *                 published words            bytes for the module
 *     key         0001 0002 0003 0004        00 01 00 02 00 03 00 04
 *                 0005 0006 0007 0008        00 05 00 06 00 07 00 08
 *     plaintext   0000 0001 0002 0003        00 00 01 00 02 00 03 00
 *     ciphertext  11FB ED2B 0198 6DE5        FB 11 2B ED 98 01 E5 6D
 *
 *   One block encrypted under a zero IV is the bare cipher, so encrypting the plaintext
 *   bytes above on a context created with the key bytes above, IDEA_MODE_GIVEN_IV and an IV
 *   of eight zero bytes gives the ciphertext bytes above. A host that writes the data words
 *   high byte first, as they are usually printed (00 00 00 01 00 02 00 03), gets
 *   5B F8 B2 20 13 C5 EE 79 instead of 11 FB ED 2B 01 98 6D E5: not a fault of the module but
 *   the other byte order. Interoperating with software that uses the other order means
 *   swapping the two bytes of every data word on the way in and out.
 *
 * CBC, AND WHAT IT DOES NOT GIVE
 *   C[i] = E(P[i] XOR C[i-1]) with C[-1] = the IV. Every stream needs a fresh, unpredictable
 *   IV (from the system's random generator); reusing one under the same key shows which
 *   messages begin alike. CBC gives confidentiality only: whoever can change a ciphertext can
 *   change its plaintext in predictable ways, so authenticate the ciphertext and the IV
 *   separately (a MAC or a signature) where that matters. Padding to whole blocks is the
 *   host's affair.
 *
 * CALLING CONVENTION AND THREADS
 *   Every export and the host's IvFillProc use the platform's C convention; on 32-bit x86
 *   that is cdecl, the caller removes the arguments (IDEA_CALL says so). Nothing is shared
 *   inside the module: any number of contexts may be used at once from any threads, each
 *   context and its IV buffer by one thread at a time. IDEA_GetDriverInfo and IDEA_SelfTest
 *   may run at any time, alongside anything.
 *
 * VERSIONS
 *   Every 2.x keeps what this header states: the export names, ordinals, arguments, results
 *   and calling convention, the records' layouts and values, the context's 112 bytes, the
 *   mode values and the byte orders; a minor version only adds, a patch only fixes. A change
 *   to any of them would be 3.0. docs/host-abi.md says more, CHANGELOG.md what changed.
 */
#ifndef IDEA_DRIVER_H
#define IDEA_DRIVER_H

#include <stdint.h>

/* The version of this header and of the module built with it. */
#define IDEA_DRIVER_VERSION_MAJOR 2
#define IDEA_DRIVER_VERSION_MINOR 0
#define IDEA_DRIVER_VERSION_PATCH 0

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
 * these offsets, not through a C struct. With `size` 18 a 32-bit module fills
 * 12 00, the name's address (4 bytes, lowest first), 08 00, 10 00, 01, 00,
 * 08 00, 70 00 00 00.
 * The two info bytes after the key size (offsets 10 and 11 of the 32-bit
 * record, 14 and 15 of the 64-bit one) are the constants 1 and 0 in every 2.x
 * module. The module acts on nothing in them and
 * the host sets nothing there; they are part of the host interface's record
 * layout, so a host may compare them as one more sign that it reads the record
 * at the right offsets, nothing more. */
#define IDEA_INFO_NAME_WIDTH ((int)sizeof(void*))
#define IDEA_INFO_OFFSET_SIZE 0                                   /* u16, set by the caller */
#define IDEA_INFO_OFFSET_NAME 2                                   /* address of the name text */
#define IDEA_INFO_OFFSET_BLOCK_SIZE (2 + IDEA_INFO_NAME_WIDTH)    /* u16: 8 */
#define IDEA_INFO_OFFSET_KEY_SIZE (4 + IDEA_INFO_NAME_WIDTH)      /* u16: 16 */
#define IDEA_INFO_OFFSET_FIRST_INFO_BYTE (6 + IDEA_INFO_NAME_WIDTH)  /* u8: 1 */
#define IDEA_INFO_OFFSET_SECOND_INFO_BYTE (7 + IDEA_INFO_NAME_WIDTH) /* u8: 0 */
#define IDEA_INFO_OFFSET_IV_SIZE (8 + IDEA_INFO_NAME_WIDTH)          /* u16: 8 */
#define IDEA_INFO_OFFSET_CONTEXT_SIZE (10 + IDEA_INFO_NAME_WIDTH)    /* u32: 112 */
#define IDEA_DRIVER_INFO_SIZE (14 + IDEA_INFO_NAME_WIDTH)

/* The work context: 112 bytes of host memory holding one stream. The 52
 * subkeys (u16, native order; encryption order, or decryption order in a
 * context created with IDEA_MODE_DECRYPT), then the chaining value as two plain
 * copies of its halves, bytes 4-7 first: bytes 104..111 of the context are
 * chaining-value bytes 4 5 6 7 0 1 2 3. The chaining value is the IV at first,
 * then the last ciphertext block. No direction, key or mode is stored. */
#define IDEA_CONTEXT_OFFSET_SCHEDULE 0
#define IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7 104
#define IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3 108

/* Other names of the same offsets, kept so that hosts written for any 2.x
 * build unchanged: the info bytes numbered by their offsets in the 32-bit
 * record, the chain words by the halves of the chaining value they hold. */
#define IDEA_INFO_OFFSET_INFO_BYTE_10 IDEA_INFO_OFFSET_FIRST_INFO_BYTE
#define IDEA_INFO_OFFSET_INFO_BYTE_11 IDEA_INFO_OFFSET_SECOND_INFO_BYTE
#define IDEA_CONTEXT_OFFSET_CHAIN_WORD1 IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7
#define IDEA_CONTEXT_OFFSET_CHAIN_WORD0 IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3

/* `mode` of IDEA_CreateWorkContext and IDEA_ResetWorkContext. Only the low 16
 * bits are examined (65536 acts as 0, 65537 as 1), and only for equality with
 * 0 and 1; every other value acts as IDEA_MODE_GIVEN_IV.
 *
 *   mode           IDEA_CreateWorkContext        IDEA_ResetWorkContext
 *   0 FILL_IV      encryption subkeys;           the callback writes a
 *                  the callback writes a fresh   fresh IV, which is loaded
 *                  IV into `iv`, which is loaded
 *   1 DECRYPT      decryption subkeys;           `iv` loaded as the host
 *                  `iv` loaded as the host       filled it (like 2: Reset
 *                  filled it                     never touches the subkeys)
 *   2 GIVEN_IV     encryption subkeys;           `iv` loaded as the host
 *     (any other)  `iv` loaded as the host       filled it
 *                  filled it
 *
 * No mode both inverts the subkeys and calls the callback: a decrypting stream
 * always takes its IV from the host. */
#define IDEA_MODE_FILL_IV 0  /* encrypt; the callback writes a fresh IV first */
#define IDEA_MODE_DECRYPT 1  /* at creation: the schedule is inverted for decryption */
#define IDEA_MODE_GIVEN_IV 2 /* encrypt under the IV the host put in the buffer */

#ifdef __cplusplus
extern "C" {
#endif

/* The host's IV source. The module calls it only from IDEA_CreateWorkContext
 * and IDEA_ResetWorkContext when the low 16 bits of `mode` are 0, at most once
 * per call, synchronously on the calling thread, with the export's own `iv`
 * and `count` 8. Rules:
 *   - It must write all 8 bytes of `iv` before it returns, with fresh,
 *     unpredictable bytes from the system's random generator. The module checks
 *     nothing: bytes it leaves unwritten, whatever the buffer held, become the
 *     IV, which silently reuses an old IV.
 *   - Its result is ignored. A callback whose generator fails must tell its
 *     host some other way (a flag the host reads after the call) and the host
 *     must not use that stream.
 *   - On 32-bit x86 it is cdecl and must not remove its arguments: declare it
 *     with IDEA_CALL.
 *   - It is not given the context. It may call the module for other contexts,
 *     but not for the one being set up: that context holds the new subkeys and
 *     the old chaining value until the export returns. */
typedef int32_t(IDEA_CALL* IvFillProc)(uint8_t* iv, uint32_t count);

/* Ordinal 1. Fills the host's driver information record.
 * Reads the u16 `size` at offset 0 of `info`, then writes the first `size`
 * bytes of the record (never more than IDEA_DRIVER_INFO_SIZE); `size` 0 writes
 * nothing, and a field that `size` cuts through is written in part. Bytes from
 * offset `size` on stay untouched. Returns 0, always.
 * Requires: `info` points to at least 2 readable bytes and `size` writable
 * bytes; a null `info` is a crash. The name's address stays valid while the
 * module is loaded. */
int32_t IDEA_CALL IDEA_GetDriverInfo(void* info);

/* Ordinal 2. Expands a fixed key, encrypts a fixed block, inverts the
 * schedule and decrypts: 0 when the block came back, 1 when it did not (a
 * broken build or a damaged module file; do not use such a module). Needs
 * nothing, touches no context, may run at any time; every call gives the same
 * answer. */
int32_t IDEA_CALL IDEA_SelfTest(void);

/* Ordinal 3. Sets up a stream in `context` from `key` and an IV; see the
 * table of IDEA_MODE_* for what each `mode` does. Writes all 112 bytes, so the
 * memory need not be cleared first and a used or wiped context may be reused;
 * keeps no reference to `key` or `iv`, which the host may wipe once the call
 * returns. Returns 0, always.
 * Requires:
 *   - `context`: 112 writable bytes;
 *   - `key`: 16 readable bytes (byte order: see the top of this file); every
 *     key is accepted, weak keys included;
 *   - `iv`: 8 bytes, always read, even when `mode` is not 0; with `mode` 0 the
 *     callback writes them first and the host finds the new IV there afterwards;
 *   - `fillIv`: with `mode` 0 a callable IvFillProc; a null `fillIv` with mode 0
 *     is a call through a null pointer: a crash. Otherwise it is not read and
 *     may be null;
 *   - `ignored` is never read. */
int32_t IDEA_CALL IDEA_CreateWorkContext(void* context, const uint8_t* key, uint32_t ignored,
                                         uint32_t mode, uint8_t* iv, IvFillProc fillIv);

/* Ordinal 4. Restarts the chain of a stream under the same subkeys, without
 * any key work: with `mode` 0 the callback writes a fresh IV into `iv` first;
 * then the chaining value is loaded from `iv`. The subkeys are neither read nor
 * written, so an encrypting context stays encrypting and a decrypting one
 * decrypting (mode 1 does not invert again).
 * Requires: `context` set up by IDEA_CreateWorkContext; `iv` and `fillIv` as
 * there (a null `fillIv` with mode 0 is a crash). */
void IDEA_CALL IDEA_ResetWorkContext(void* context, uint32_t mode, uint8_t* iv, IvFillProc fillIv);

/* Ordinal 5. Zeroes all 112 bytes of `context`, in stores the compiler cannot
 * drop, and returns 0. Frees nothing: the memory is the host's, to free or to
 * create a new context in. Requires: 112 writable bytes. The host's own key
 * and IV buffers are the host's to wipe. */
int32_t IDEA_CALL IDEA_DestroyWorkContext(void* context);

/* Ordinal 6. CBC-encrypts floor(length / 8) blocks of `input` into `output`
 * and carries the chain on in the context, so a stream cut into calls at any
 * multiple of 8 bytes gives the same ciphertext as one call.
 *   - `length` below 8: nothing happens, and none of the pointers is used.
 *   - Trailing bytes after the last whole block are neither read nor written
 *     (their part of `output` keeps its contents); pad to whole blocks first.
 * Requires:
 *   - `context` created for encryption (mode 0 or 2); a decrypting context
 *     gives wrong ciphertext without any report;
 *   - `input` readable and `output` writable for `length` bytes;
 *   - `output` equal to `input` (in place), or beginning below it, or not
 *     overlapping it; an `output` that begins above `input` and overlaps it
 *     overwrites plaintext before it is read: wrong ciphertext. */
void IDEA_CALL IDEA_EncryptBuffer(void* context, const void* input, void* output, uint32_t length);

/* Ordinal 7. CBC-decrypts like IDEA_EncryptBuffer: floor(length / 8) blocks,
 * nothing below 8, trailing bytes untouched, the same rules for `input` and
 * `output`. A non-null `iv` (8 readable bytes) restarts the chain from it
 * before the first block; a null `iv` continues the chain. With `length` below
 * 8 a given `iv` is not loaded either.
 * Requires: `context` created with IDEA_MODE_DECRYPT from the stream's key and
 * IV (or restarted through `iv`); an encrypting context, another key or
 * another IV gives wrong plaintext without any report. */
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
