// The byte layout of every bus payload: a UTF-8 text followed by an 8-byte
// root record (short form for texts of up to 8 bytes, long form beyond).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace bus::codec {

using Bytes = std::vector<std::uint8_t>;

class CodecError {
 public:
  explicit CodecError(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }
  bool operator==(const CodecError&) const = default;

 private:
  std::string text_;
};

struct Codec {
  // Texts of this many bytes or more cannot be encoded.
  static constexpr std::size_t kMaxLen = std::size_t{1} << 30;

  static core::Result<Bytes, CodecError> encode(std::string_view text);
  // The size of the payload of a text of `n` bytes.
  static constexpr std::size_t encoded_size(std::size_t n) { return n <= 8 ? 8 : n + 8; }

  // The payload of `text` in two parts, without copying the text: `head`
  // (the text itself, or nothing for the short form) followed by `tail`.
  struct Parts {
    std::string_view head;
    std::array<std::uint8_t, 8> tail;
  };
  static core::Result<Parts, CodecError> split(std::string_view text);
  static core::Result<std::string, CodecError> decode(std::span<const std::uint8_t> payload);
  // The same as a view into `payload`.
  static core::Result<std::string_view, CodecError> decode_view(std::span<const std::uint8_t> payload);
  // Where the text lies in `payload`, without checking that it is UTF-8.
  static core::Result<std::string_view, CodecError> locate(std::span<const std::uint8_t> payload);
  // The same for a payload of `size` (at least 8) bytes ending with the 8
  // bytes at `root`: the text's offset and length.
  struct Place {
    std::size_t at = 0;
    std::size_t len = 0;
  };
  static core::Result<Place, CodecError> place(std::size_t size, const std::uint8_t* root);
  static core::Result<std::string, CodecError> decode(const Bytes& payload) {
    return decode(std::span<const std::uint8_t>(payload.data(), payload.size()));
  }
};


}  // namespace bus::codec
