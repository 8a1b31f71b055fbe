/*
 * Draws random UUIDs from libuuid and writes them as dashed text or as bare hex digits.
 */
#include "core/uuid.hpp"

#include <uuid/uuid.h>

namespace core::uuid {

std::string v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string v4_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  uuid_t id;
  uuid_generate_random(id);
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xF];
  }
  return out;
}

}  // namespace core::uuid
