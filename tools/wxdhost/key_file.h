// key_file.h - reading the 16-byte key from its file.
#pragma once

#include <string>

#include "idea_driver.h"
#include "secure.h"

namespace wxdhost {

using Key = SecretBytes<IDEA_KEY_SIZE>;

// Reads the key from `path`: either exactly 16 raw bytes, or 32 hexadecimal digits (either case)
// optionally followed by one line end ("\n" or "\r\n"). The file's bytes pass through one wiped
// buffer only. Throws Failure naming the file and the problem.
void readKeyFile(const std::string& path, Key& key);

}  // namespace wxdhost
