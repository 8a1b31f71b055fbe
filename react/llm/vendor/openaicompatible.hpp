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
#include "react/llm/http.hpp"
#include "react/llm/vendor/openaicompatible_records.hpp"
#include "react/utils.hpp"

namespace react::llm::vendor::openaicompatible {

// ---- streaming pipeline pieces -----------------------------------------------------

// The most one event may hold: the limit of a whole reply body.
inline constexpr std::size_t kMaxEventBytes = react::llm::http::kMaxBodyBytes;

// Finds complete top-level bracketed spans in a body fed piece by piece and
// reads each as a chunk; top-level arrays that do not read are skipped. An
// object that is no chunk, or an event longer than the limit, stops the
// extractor: `fault()` then says why and later pieces give nothing.
class OpenAIExtractor : public react::utils::StreamExtractor<ChatCompletionChunk> {
 public:
  explicit OpenAIExtractor(std::size_t event_limit = kMaxEventBytes) : limit_(event_limit) {}

  std::optional<std::vector<ChatCompletionChunk>> push(std::string_view text) override;

  // Why the extractor stopped: the service's error text (an object with an
  // "error" member), a decoding error, or the size limit.
  const std::optional<std::string>& fault() const { return fault_; }
  // True while an event has been opened and not closed.
  bool inside_event() const { return !open_.empty(); }

 private:
  std::size_t limit_;
  std::optional<std::string> fault_;
  std::string buffer_;
  std::size_t base_ = 0;
  std::vector<std::pair<char, std::size_t>> open_;
  std::size_t scan_pos_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Follows an arguments text as it grows, so that it is read whole only when
// it may have become one JSON value: once its outer value has closed (a
// short bare scalar is read on every fragment).
class ArgumentsScan {
 public:
  void feed(std::string_view more);
  // The value when `text` (everything fed so far) reads as one.
  std::optional<Value> value(const std::string& text);

 private:
  enum class Phase : unsigned char { Blank, Container, String, Scalar, Closed, Dead };
  Phase phase_ = Phase::Blank;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool read_ = false;  // the closed value has been read (into value_, when it reads)
  std::optional<Value> value_;
};

struct PendingToolCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;
  ArgumentsScan scan;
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
