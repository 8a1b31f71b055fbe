// The pieces of the OpenAI-compatible streaming pipeline (chunk extractor,
// tool-call accumulator, done-line test), beside the wire records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "react/llm/vendor/openaicompatible_records.hpp"
#include "react/utils.hpp"

namespace react::llm::vendor::openaicompatible {

// ---- streaming pipeline pieces -----------------------------------------------------

// Finds complete top-level bracketed spans in a body fed piece by piece and
// reads each as a chunk; spans that do not read are skipped.
class OpenAIExtractor : public react::utils::StreamExtractor<ChatCompletionChunk> {
 public:
  std::optional<std::vector<ChatCompletionChunk>> push(std::string_view text) override;

 private:
  std::string buffer_;
  std::size_t base_ = 0;
  std::vector<std::pair<char, std::size_t>> open_;
  std::size_t scan_pos_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

struct PendingToolCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// A tool call put together from stream fragments.
struct CompletedToolCall {
  std::string name;
  Value args;
  std::string id;
};

class StreamToolCallAccumulator {
 public:
  std::optional<CompletedToolCall> push_delta(std::uint32_t index, std::optional<std::string> id,
                                              std::optional<std::string> name, std::string_view fragment);
  std::vector<CompletedToolCall> drain();
  bool empty() const { return pending_.empty(); }

 private:
  std::unordered_map<std::uint32_t, PendingToolCall> pending_;
};

// True when a line of `text` is a done line ("data: [DONE]" or "[DONE]").
bool sse_has_done_signal(std::string_view text);

// One JSON value (surrounding white space allowed), or nullopt.
std::optional<Value> read_json_value(std::string_view text);

}  // namespace react::llm::vendor::openaicompatible
