// Small helpers of the LLM layer: the extractor interface for streamed bodies,
// and bracket spans.
#pragma once

#include <cstddef>
#include <optional>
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

}  // namespace react::utils
