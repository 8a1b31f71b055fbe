// The chat-stream chunk extractor: the same body fed whole, cut once at any
// byte, or fed byte by byte gives the same chunks.
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "react/llm/vendor/openaicompatible.hpp"

namespace oc = react::llm::vendor::openaicompatible;

namespace {

using Chunks = std::vector<oc::ChatCompletionChunk>;

void feed(oc::OpenAIExtractor& x, std::string_view piece, Chunks& out) {
  if (auto got = x.push(piece)) out.insert(out.end(), got->begin(), got->end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Chunks whole;
  {
    oc::OpenAIExtractor x;
    feed(x, body, whole);
  }
  // Every cut for short bodies; a spread of cuts for long ones.
  std::size_t step = size <= 64 ? 1 : size / 64;
  for (std::size_t cut = 0; cut <= size; cut += step) {
    oc::OpenAIExtractor x;
    Chunks got;
    feed(x, body.substr(0, cut), got);
    feed(x, body.substr(cut), got);
    FUZZ_CHECK(got == whole);
  }
  oc::OpenAIExtractor x;
  Chunks bytes;
  for (std::size_t i = 0; i < size; ++i) feed(x, body.substr(i, 1), bytes);
  FUZZ_CHECK(bytes == whole);
  (void)oc::sse_has_done_signal(body);
  return 0;
}
