// SPDX-License-Identifier: MIT
// key.h - the cipher key as the tool holds it: wiped when it goes. Reading one is key_file.h's.
#ifndef WXDHOST_KEY_H
#define WXDHOST_KEY_H

#include "idea_driver.h"
#include "secure.h"

namespace wxdhost {

using Key = SecretBytes<IDEA_KEY_SIZE>;

}  // namespace wxdhost

#endif  // WXDHOST_KEY_H
