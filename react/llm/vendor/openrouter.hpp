// The OpenRouter vendor client, and the wire records and content
// serialisation shared by all OpenAI-compatible vendors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "react/llm/types.hpp"
#include "react/llm/vendor/base.hpp"

namespace react::llm::vendor::openrouter {

using core::json::Value;

struct ToolCallFunctionJson {
  std::string name;
  std::string arguments;
  bool operator==(const ToolCallFunctionJson&) const = default;
};

struct ToolCallJson {
  std::string id;
  std::string type = "function";
  ToolCallFunctionJson function;
  bool operator==(const ToolCallJson&) const = default;
};

struct OpenRouterMessageJson {
  std::string role;
  std::optional<Value> content;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCallJson>> tool_calls;
  bool operator==(const OpenRouterMessageJson&) const = default;
  core::json::Record to_record() const;
  void write(core::json::TextWriter& w) const;  // the same text as to_record(), in one pass
};

// A Content as wire content: a JSON string or an array of part objects.
Value serialize_content(const types::Content& content);
Value serialize_part(const types::ContentPart& part);

// The steps shared by every vendor's convert_request: wire messages with the
// system prompt in front, and the tool list (nullopt when there are no tools).
std::vector<OpenRouterMessageJson> build_messages(const std::optional<std::string>& persona,
                                                  const types::LlmRequest& request,
                                                  const types::ReactSession& session,
                                                  const types::ReactContext& context);
std::optional<std::vector<Value>> build_tools(const types::ReactContext& context);
std::string build_system_prompt(const std::optional<std::string>& persona, const types::ReactContext& context);

// A float as the shortest decimal that reads back as the same float (null when not finite).
core::json::Record float_json(float f);
void write_float(core::json::TextWriter& w, float f);
// Writes the "messages" and (when present) "tools" members of a request.
void write_messages_and_tools(core::json::TextWriter& w, const std::vector<OpenRouterMessageJson>& messages,
                              const std::optional<std::vector<Value>>& tools);

struct OpenRouterRequest {
  std::string model;
  std::vector<OpenRouterMessageJson> messages;
  std::optional<std::vector<Value>> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
  core::json::Record to_record() const;
  std::string to_json() const;
};

class OpenRouterVendor : public VendorBase {
 public:
  OpenRouterVendor(std::string base_url, std::string model, std::string api_key)
      : VendorBase(std::move(base_url), std::move(model), std::move(api_key)) {}

  static OpenRouterRequest convert_request(std::optional<std::string> persona, const types::LlmRequest& request,
                                           const types::ReactSession& session, const types::ReactContext& context);
  std::string_view provider_name() const override { return "openrouter"; }

 protected:
  std::string build_body(std::optional<std::string> persona, const types::LlmRequest& request,
                         const types::ReactSession& session, const types::ReactContext& context,
                         bool stream) const override;
  std::string_view log_target() const override { return "react::llm::vendor::openrouter"; }
  bool logs_stream_request() const override { return false; }
};

}  // namespace react::llm::vendor::openrouter
