// driver.cpp - loading, checking and running a driver module through its exports.
#include "driver.h"

#include <cstring>
#include <limits>

#include "failure.h"
#include "os.h"

namespace wxdhost {

namespace {

std::uint16_t loadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The callback has no context argument and must not throw through the module, so it reports
// to the thread that called IDEA_CreateWorkContext through these, checked after the call.
thread_local int ivFillCalls = 0;
thread_local bool ivFillFailed = false;
thread_local char ivFillError[160];

int32_t IDEA_CALL fillIvFromSystem(std::uint8_t* iv, std::uint32_t count) {
  ++ivFillCalls;
  try {
    std::string error;
    if (fillFromSystemRandom(iv, count, error)) return 0;
    std::snprintf(ivFillError, sizeof ivFillError, "%s", error.c_str());
  } catch (...) {
    std::snprintf(ivFillError, sizeof ivFillError, "out of memory");
  }
  ivFillFailed = true;
  return 1;
}

}  // namespace

Driver::Driver(const std::string& path) : path_(path) {
  std::string error;
  if (!module_.load(path, error)) throw Failure(error);
}

DriverInfo Driver::info() const {
  std::uint8_t record[IDEA_DRIVER_INFO_SIZE] = {};
  record[IDEA_INFO_OFFSET_SIZE] = static_cast<std::uint8_t>(IDEA_DRIVER_INFO_SIZE);
  api().getDriverInfo(record);

  DriverInfo info;
  const char* name = nullptr;
  static_assert(IDEA_INFO_NAME_WIDTH == sizeof name);
  std::memcpy(&name, record + IDEA_INFO_OFFSET_NAME, sizeof name);
  if (name != nullptr) {
    info.hasName = true;
    // A bound on the length, in case the text lacks its terminating zero.
    for (std::size_t i = 0; i < 256 && name[i] != '\0'; ++i) info.name.push_back(name[i]);
  }
  info.blockSize = loadLe16(record + IDEA_INFO_OFFSET_BLOCK_SIZE);
  info.keySize = loadLe16(record + IDEA_INFO_OFFSET_KEY_SIZE);
  info.infoByte10 = record[IDEA_INFO_OFFSET_INFO_BYTE_10];
  info.infoByte11 = record[IDEA_INFO_OFFSET_INFO_BYTE_11];
  info.ivSize = loadLe16(record + IDEA_INFO_OFFSET_IV_SIZE);
  info.contextSize = loadLe32(record + IDEA_INFO_OFFSET_CONTEXT_SIZE);
  return info;
}

bool Driver::selfTestPasses() const {
  return api().selfTest() == 0;
}

void Driver::requireUsable() const {
  const DriverInfo i = info();
  if (i.blockSize != IDEA_BLOCK_SIZE || i.keySize != IDEA_KEY_SIZE || i.ivSize != IDEA_IV_SIZE ||
      i.contextSize != IDEA_WORK_CONTEXT_SIZE) {
    throw Failure("module " + path_ + " reports block " + std::to_string(i.blockSize) + ", key " +
                  std::to_string(i.keySize) + ", IV " + std::to_string(i.ivSize) + " and context " +
                  std::to_string(i.contextSize) + " bytes; wxdhost needs 8, 16, 8 and 112");
  }
  if (!selfTestPasses()) throw Failure("module " + path_ + " fails its self-test");
}

Stream::Stream(const Driver& driver, const Key& key, Direction direction,
               std::uint8_t (&iv)[IDEA_IV_SIZE])
    : api_(driver.api()), direction_(direction) {
  if (direction == Direction::Decrypt) {
    api_.createWorkContext(context_.data(), key.data(), 0, IDEA_MODE_DECRYPT, iv, nullptr);
    return;
  }
  ivFillCalls = 0;
  ivFillFailed = false;
  api_.createWorkContext(context_.data(), key.data(), 0, IDEA_MODE_FILL_IV, iv, fillIvFromSystem);
  if (ivFillFailed || ivFillCalls != 1) {
    api_.destroyWorkContext(context_.data());
    context_.wipe();
    if (ivFillFailed) throw Failure(std::string("cannot make an IV: ") + ivFillError);
    throw Failure("module " + driver.path() + " did not call IvFillProc once for a fresh IV");
  }
}

Stream::~Stream() {
  api_.destroyWorkContext(context_.data());
  // Whatever the module does in Destroy, no subkey outlives the stream in the tool's memory.
  context_.wipe();
}

void Stream::process(std::uint8_t* data, std::size_t length) {
  // The exports take 32-bit lengths; the tool's chunks are far smaller.
  if (length > std::numeric_limits<std::uint32_t>::max()) throw Failure("buffer too large");
  const auto n = static_cast<std::uint32_t>(length);
  if (direction_ == Direction::Encrypt)
    api_.encryptBuffer(context_.data(), data, data, n);
  else
    api_.decryptBuffer(context_.data(), data, data, n, nullptr);
}

}  // namespace wxdhost
