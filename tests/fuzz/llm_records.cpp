// The LLM layer's record readers: messages, content parts, chat replies and
// stream chunks. What reads, written and read again, writes the same text.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "react/llm/types.hpp"
#include "react/llm/vendor/openaicompatible.hpp"

namespace types = react::llm::types;
namespace oc = react::llm::vendor::openaicompatible;

// The same bytes go to every reader in turn, and a text that a reader rejects just skips that
// reader's checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto messages = types::read_messages(text); messages.ok()) {
    std::string once = core::json::to_string(types::messages_to_record(*messages));
    auto again = types::read_messages(once);
    FUZZ_CHECK(again.ok());
    // Compares the two written texts, not the input, which may differ in spacing.
    FUZZ_CHECK(core::json::to_string(types::messages_to_record(*again)) == once);
  }
  if (auto parts = types::read_parts(text); parts.ok()) {
    // Parts are read as a list but checked one at a time through the single-part reader.
    for (const auto& part : *parts) {
      std::string once = core::json::to_string(types::part_to_record(part));
      auto again = types::read_part(once);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(core::json::to_string(types::part_to_record(*again)) == once);
    }
  }
  (void)types::read_part(text);
  if (auto reply = oc::read_response(text); reply.ok()) {
    auto record = oc::to_record(*reply);
    // Writing a reply can fail, and then it is skipped. Otherwise the written text must read
    // again, though the texts aren't compared.
    if (record.ok()) {
      auto again = oc::read_response(core::json::to_string(*record));
      FUZZ_CHECK(again.ok());
    }
  }
  (void)oc::read_chunk(text);
  return 0;
}
