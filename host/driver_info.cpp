// SPDX-License-Identifier: MIT
// driver_info.cpp - reading the driver information record byte by byte (see driver_info.h).
#include "driver_info.h"

namespace wxd {

namespace {

// The `width` bytes at `p`, lowest first.
std::uintmax_t loadLe(const std::uint8_t* p, int width) {
  std::uintmax_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

DriverInfo decodeDriverInfo(const std::uint8_t* record) {
  static_assert(IDEA_INFO_NAME_WIDTH == sizeof(std::uintptr_t), "the name field holds an address");
  DriverInfo info;
  info.name = reinterpret_cast<const char*>(
      static_cast<std::uintptr_t>(loadLe(record + IDEA_INFO_OFFSET_NAME, IDEA_INFO_NAME_WIDTH)));
  info.blockSize = static_cast<std::uint16_t>(loadLe(record + IDEA_INFO_OFFSET_BLOCK_SIZE, 2));
  info.keySize = static_cast<std::uint16_t>(loadLe(record + IDEA_INFO_OFFSET_KEY_SIZE, 2));
  info.firstInfoByte = record[IDEA_INFO_OFFSET_FIRST_INFO_BYTE];
  info.secondInfoByte = record[IDEA_INFO_OFFSET_SECOND_INFO_BYTE];
  info.ivSize = static_cast<std::uint16_t>(loadLe(record + IDEA_INFO_OFFSET_IV_SIZE, 2));
  info.contextSize = static_cast<std::uint32_t>(loadLe(record + IDEA_INFO_OFFSET_CONTEXT_SIZE, 4));
  return info;
}

DriverInfo queryDriverInfo(IDEA_GetDriverInfoFn getDriverInfo) {
  // The size field's high byte stays zero: the record is shorter than 256 bytes.
  std::uint8_t record[IDEA_DRIVER_INFO_SIZE] = {};
  record[IDEA_INFO_OFFSET_SIZE] = static_cast<std::uint8_t>(IDEA_DRIVER_INFO_SIZE);
  getDriverInfo(record);
  return decodeDriverInfo(record);
}

}  // namespace wxd
