// SPDX-License-Identifier: MIT
// info.cpp - the conformance checks of IDEA_GetDriverInfo and its record.
#include "conformance/harness.h"
#include "driver_info.h"

namespace wxd::conformance {

// ---------------------------------------------------------------------------------------
// Driver information.

void checkDriverInfo(Report& report, GuardedExports& exports) {
  exports.group = "driver information";
  Guarded full(kInfoSize, "driver information record");
  full.data()[0] = static_cast<uint8_t>(kInfoSize);
  full.data()[1] = 0;
  const int32_t result = exports.getDriverInfo(full.data());
  const Bytes record = full.contents();

  // The name's address is read as any host reads it; the bytes it comes from are compared
  // below with the rest of the record. An address that points nowhere is a failed check, not
  // the end of the run.
  const char* name = decodeDriverInfo(record.data()).name;
  bool named = false;
  const Fault nameFault = trapped(
      [&] { named = name != nullptr && std::strncmp(name, kDriverName, sizeof kDriverName) == 0; });
  report.check(named && !nameFault.faulted,
               "driver information: name does not point at \"%s\" and its zero byte%s",
               kDriverName, nameFault.faulted ? " (its address cannot be read)" : "");

  // The record as it must read, with the name address that the module gave.
  Bytes expected(kInfoSize, 0);
  expected[IDEA_INFO_OFFSET_SIZE] = static_cast<uint8_t>(kInfoSize);
  for (int i = 0; i < IDEA_INFO_NAME_WIDTH; ++i) {
    expected[static_cast<size_t>(IDEA_INFO_OFFSET_NAME + i)] =
        record[static_cast<size_t>(IDEA_INFO_OFFSET_NAME + i)];
  }
  expected[IDEA_INFO_OFFSET_BLOCK_SIZE] = 8;
  expected[IDEA_INFO_OFFSET_KEY_SIZE] = 16;
  expected[IDEA_INFO_OFFSET_FIRST_INFO_BYTE] = 1;
  expected[IDEA_INFO_OFFSET_SECOND_INFO_BYTE] = 0;
  expected[IDEA_INFO_OFFSET_IV_SIZE] = 8;
  expected[IDEA_INFO_OFFSET_CONTEXT_SIZE] = 112;
  report.check(result == 0 && record == expected && full.guardsIntact(),
               "driver information: size %zu gives a wrong record or result %d", kInfoSize,
               static_cast<int>(result));

  Guarded again(kInfoSize, "driver information record");
  again.data()[0] = static_cast<uint8_t>(kInfoSize);
  again.data()[1] = 0;
  exports.getDriverInfo(again.data());
  report.check(again.contents() == record, "driver information: two calls differ");

  // Every size from 0 to 4 beyond the record, and sizes that need both bytes of the field:
  // the first min(size, length) bytes are the record's, nothing after them is written. The
  // record is exactly as long as its size up to 4 beyond its length (at least the 2 bytes
  // read in any case), so a guard page follows right behind.
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= kInfoSize + 4; ++size) sizes.push_back(size);
  sizes.insert(sizes.end(), {0x100, 0x1234, 0xffff});
  for (size_t size : sizes) {
    const size_t length = size < 2 ? 2 : size < kInfoSize + 4 ? size : kInfoSize + 4;
    Guarded info(length, "driver information record");
    info.data()[0] = static_cast<uint8_t>(size);
    info.data()[1] = static_cast<uint8_t>(size >> 8);
    Bytes want = info.contents();
    expected[IDEA_INFO_OFFSET_SIZE] = static_cast<uint8_t>(size);
    expected[IDEA_INFO_OFFSET_SIZE + 1] = static_cast<uint8_t>(size >> 8);
    for (size_t i = 0; i < size && i < kInfoSize; ++i) want[i] = expected[i];
    const int32_t r = exports.getDriverInfo(info.data());
    report.check(r == 0 && info.contents() == want && info.guardsIntact(),
                 "driver information: size %zu writes other bytes than the first %zu of the "
                 "record (result %d)",
                 size, size < kInfoSize ? size : kInfoSize, static_cast<int>(r));
  }
}

}  // namespace wxd::conformance
