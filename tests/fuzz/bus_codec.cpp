// The bus payload codec: any bytes decode or fail cleanly; a decoded text
// encodes back to a payload that decodes to it, and so does any UTF-8 text.
#include <cstdint>
#include <span>

#include "bus/codec.hpp"
#include "check.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bus::codec::Codec;
  auto decoded = Codec::decode(std::span<const std::uint8_t>(data, size));
  if (decoded.ok()) {
    auto encoded = Codec::encode(*decoded);
    FUZZ_CHECK(encoded.ok());
    auto back = Codec::decode(*encoded);
    FUZZ_CHECK(back.ok() && *back == *decoded);
  }
  // Texts are UTF-8: any valid text survives the trip.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!core::utf8::valid(text)) return 0;
  auto encoded = Codec::encode(text);
  FUZZ_CHECK(encoded.ok());
  {
    auto back = Codec::decode(*encoded);
    FUZZ_CHECK(back.ok() && *back == text);
  }
  return 0;
}
