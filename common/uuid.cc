/*
 * Builds a random version-4 UUID from 16 bytes drawn with getrandom.
 */
#include "common/uuid.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include <sys/random.h>

#include "common/atomic_file.h"

namespace nv {

Result<std::string> new_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may supply fewer bytes than asked for or be interrupted, so it is called until all
    // 16 are filled.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("the system's random source failed: " + system_error_text(errno));
    }
    filled += static_cast<size_t>(n);
  }
  // The top nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, leaving 122
  // random bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hexadecimal digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace nv
