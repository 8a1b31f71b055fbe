/*
 * Packs text into a payload whose last 8 bytes, the root, tell where the text lies. Up to 8 bytes
 * sit in the root itself; longer text goes in front of it, and the root holds the length and a
 * negative offset. Decoding reads the root first, checks the bounds, then the UTF-8.
 */
#include "bus/codec.hpp"
#include "core/utf8.hpp"

#include <cstring>

#include <fmt/format.h>

namespace bus::codec {

namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

core::Result<Bytes, CodecError> Codec::encode(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= kMaxLen) {
    return core::Err{CodecError(fmt::format("text of {} bytes is too long to encode (limit {} bytes)", n, kMaxLen - 1))};
  }
  // The first root byte tells the two forms apart: valid UTF-8 never starts with 0x80 to 0xBF and
  // never contains 0xFF, the padding.
  if (n <= 8) {
    Bytes out(8, 0xFF);
    if (n) std::memcpy(out.data(), text.data(), n);
    return out;
  }
  Bytes out(n + 8);
  std::memcpy(out.data(), text.data(), n);
  const auto len = static_cast<std::uint32_t>(n);
  // For 100 bytes the low six bits, 36, give 0xA4 and the remaining 1 goes above them: A4 01 00
  // 00. The offset, counted from the root's start, is -100.
  write_u32(out.data() + n, ((len >> 6) << 8) | 0x80u | (len & 0x3Fu));
  write_u32(out.data() + n + 4, static_cast<std::uint32_t>(-static_cast<std::int32_t>(len)));
  return out;
}

// Yields the bytes of encode in two pieces, head then tail; head stays empty for up to 8 bytes.
core::Result<Codec::Parts, CodecError> Codec::split(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= kMaxLen) {
    return core::Err{CodecError(fmt::format("text of {} bytes is too long to encode (limit {} bytes)", n, kMaxLen - 1))};
  }
  Parts out{};
  out.tail.fill(0xFF);
  if (n <= 8) {
    if (n) std::memcpy(out.tail.data(), text.data(), n);
    return out;
  }
  out.head = text;
  const auto len = static_cast<std::uint32_t>(n);
  write_u32(out.tail.data(), ((len >> 6) << 8) | 0x80u | (len & 0x3Fu));
  write_u32(out.tail.data() + 4, static_cast<std::uint32_t>(-static_cast<std::int32_t>(len)));
  return out;
}

core::Result<std::string, CodecError> Codec::decode(std::span<const std::uint8_t> payload) {
  auto text = decode_view(payload);
  if (!text.ok()) return core::Err{std::move(text).error()};
  return std::string(text.value());
}

// The view points into the payload, which must outlive it.
core::Result<std::string_view, CodecError> Codec::decode_view(std::span<const std::uint8_t> payload) {
  auto text = locate(payload);
  if (!text.ok()) return text;
  std::size_t bad = 0;
  if (!core::utf8::valid(text.value(), &bad)) {
    return core::Err{CodecError(fmt::format("invalid UTF-8 in text at byte {}", bad))};
  }
  return text;
}

core::Result<std::string_view, CodecError> Codec::locate(std::span<const std::uint8_t> payload) {
  const std::size_t L = payload.size();
  if (L < 8) {
    return core::Err{CodecError(fmt::format("payload of {} bytes is too short (at least 8 bytes expected)", L))};
  }
  auto at = place(L, payload.data() + (L - 8));
  if (!at.ok()) return core::Err{std::move(at).error()};
  if (at.value().len == 0) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(payload.data()) + at.value().at, at.value().len);
}

// Needs only the total size and the 8 root bytes, not the text.
core::Result<Codec::Place, CodecError> Codec::place(std::size_t size, const std::uint8_t* root) {
  const std::size_t L = size;
  const std::uint8_t b0 = root[0];
  if (b0 >= 0x80 && b0 <= 0xBF) {
    const std::uint64_t n = std::uint64_t(b0 & 0x3F) | (std::uint64_t(read_u32(root) >> 8) << 6);
    if (n == 0) return Place{};
    const std::int64_t offset = static_cast<std::int32_t>(read_u32(root + 4));
    const std::int64_t start = static_cast<std::int64_t>(L - 8) + offset;
    // Length and offset come from the payload, so a range that leaves it is rejected; 64-bit sums
    // keep this check from wrapping.
    if (start < 0 || static_cast<std::uint64_t>(start) + n > L) {
      return core::Err{CodecError(fmt::format("text of {} bytes at offset {} lies outside the {}-byte payload", n,
                                              start, L))};
    }
    return Place{static_cast<std::size_t>(start), static_cast<std::size_t>(n)};
  }
  if (b0 == 0xFF) return Place{};
  // Without padding all 8 bytes are text; "hi" stops at i = 2.
  std::size_t n = 8;
  for (std::size_t i = 1; i < 8; ++i) {
    if (root[i] == 0xFF) {
      n = i;
      break;
    }
  }
  return Place{L - 8, n};
}

}  // namespace bus::codec
