// SPDX-License-Identifier: MIT
// driver_info.h - the fields of the driver information record, read from the bytes a module
// wrote, for every program on the host side: the tool shows and checks them, the conformance
// suite follows the name's address. The suite compares every byte of the record on its own as
// well, so a module that writes wrong bytes where no field here looks is still seen.
#ifndef WXD_DRIVER_INFO_H
#define WXD_DRIVER_INFO_H

#include <cstdint>

#include "idea_driver.h"

namespace wxd {

struct DriverInfo {
  const char* name = nullptr;  // the address the module gave, null when it gave none
  std::uint16_t blockSize = 0;
  std::uint16_t keySize = 0;
  std::uint8_t firstInfoByte = 0;
  std::uint8_t secondInfoByte = 0;
  std::uint16_t ivSize = 0;
  std::uint32_t contextSize = 0;
};

// Reads the fields of the IDEA_DRIVER_INFO_SIZE bytes at `record` from their fixed offsets, in
// the record's little-endian order whatever the host's, the name's address included.
DriverInfo decodeDriverInfo(const std::uint8_t* record);

// Has `getDriverInfo` fill a whole record and decodes it.
DriverInfo queryDriverInfo(IDEA_GetDriverInfoFn getDriverInfo);

}  // namespace wxd

#endif  // WXD_DRIVER_INFO_H
