#include "react/utils.hpp"

#include <cstdint>

namespace react::utils {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence announced by a lead byte, 0 for an invalid lead.
std::size_t lead_len(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether byte `k` (1-based continuation index) may follow `lead`.
bool valid_cont(unsigned char lead, std::size_t k, unsigned char c) {
  if ((c & 0xC0) != 0x80) return false;
  if (k != 1) return true;
  if (lead == 0xE0) return c >= 0xA0;
  if (lead == 0xED) return c <= 0x9F;
  if (lead == 0xF0) return c >= 0x90;
  if (lead == 0xF4) return c <= 0x8F;
  return true;
}

// Decodes `in` into `out`; returns how many bytes at the end form an
// incomplete (but so far valid) sequence when `hold_tail` is set.
std::size_t decode(std::string_view in, std::string& out, bool hold_tail) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  out.reserve(out.size() + n);
  while (i < n) {
    // Fast path for ASCII runs.
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(in[run]) < 0x80) ++run;
    if (run > i) {
      out.append(in.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    auto lead = static_cast<unsigned char>(in[i]);
    std::size_t len = lead_len(lead);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n && valid_cont(lead, k, static_cast<unsigned char>(in[i + k]))) ++k;
    if (k == len) {
      out.append(in.data() + i, len);
      i += len;
      continue;
    }
    if (i + k == n && hold_tail) return n - i;  // incomplete at the end: wait for more
    out.append(kReplacement);  // one replacement per maximal invalid prefix
    i += k;
  }
  return 0;
}

}  // namespace

std::string Utf8Decoder::push(std::string_view bytes) {
  std::string out;
  if (!pending_.empty()) {
    pending_.append(bytes);
    std::string joined = std::move(pending_);
    pending_.clear();
    std::size_t held = decode(joined, out, true);
    if (held > 0) pending_ = joined.substr(joined.size() - held);
    return out;
  }
  std::size_t held = decode(bytes, out, true);
  if (held > 0) pending_.assign(bytes.substr(bytes.size() - held));
  return out;
}

std::string Utf8Decoder::finish() {
  std::string out;
  if (!pending_.empty()) decode(pending_, out, false);
  pending_.clear();
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  decode(bytes, out, false);
  return out;
}

}  // namespace react::utils
