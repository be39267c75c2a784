// SPDX-License-Identifier: MIT
// context.cpp - set-up, restart and wiping of a work context in host memory.
#include "exports.h"

namespace {

inline void fillIvIfAsked(uint32_t mode, uint8_t* iv, IvFillProc fillIv) {
  if (idea::modeOf(mode) == IDEA_MODE_FILL_IV) fillIv(iv, IDEA_IV_SIZE);  // result ignored
}

}  // namespace

IDEA_EXPORT int32_t IDEA_CALL IDEA_CreateWorkContext(void* context, const uint8_t* key,
                                                     uint32_t /*ignored*/, uint32_t mode,
                                                     uint8_t* iv, IvFillProc fillIv) {
  const idea::ContextView ctx = idea::contextAt(context);
  idea::expandKeySchedule(key, ctx.schedule());
  if (idea::modeOf(mode) == IDEA_MODE_DECRYPT) {
    idea::invertKeySchedule(ctx.schedule(), ctx.schedule());
  }
  // The IV buffer is read only after the callback has written it.
  fillIvIfAsked(mode, iv, fillIv);
  ctx.loadChain(iv);
  return 0;
}

IDEA_EXPORT void IDEA_CALL IDEA_ResetWorkContext(void* context, uint32_t mode, uint8_t* iv,
                                                 IvFillProc fillIv) {
  fillIvIfAsked(mode, iv, fillIv);
  idea::contextAt(context).loadChain(iv);
}

IDEA_EXPORT int32_t IDEA_CALL IDEA_DestroyWorkContext(void* context) {
  idea::secureWipe(context, IDEA_WORK_CONTEXT_SIZE);
  return 0;
}
