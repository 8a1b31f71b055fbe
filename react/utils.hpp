// Small helpers of the LLM layer: the extractor interface for streamed bodies,
// bracket spans, and a UTF-8 decoder that keeps characters whole across pieces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace react::utils {

// One closed bracket pair: offsets from the start of the whole body text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;    // just past the closing bracket
  std::size_t depth = 0;  // 1 = top level
};

// Takes a body piece by piece; returns the items completed by each piece.
template <class Item>
class StreamExtractor {
 public:
  virtual ~StreamExtractor() = default;
  virtual std::optional<std::vector<Item>> push(std::string_view text) = 0;
};

// Decodes UTF-8 pieces, replacing invalid sequences by U+FFFD. An incomplete
// sequence at the end of a piece is held back and completed by the next one.
class Utf8Decoder {
 public:
  std::string push(std::string_view bytes);
  // What is still held back, replaced (call at the end of the input).
  std::string finish();

 private:
  std::string pending_;
};

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace react::utils
