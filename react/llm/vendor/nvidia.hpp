// The NVIDIA vendor client (also sends top_p and top_k).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "react/llm/vendor/openrouter.hpp"

namespace react::llm::vendor::nvidia {

// Holds one request body before it is written. An unset sampling option is omitted from the output
// rather than sent as null.
struct NvidiaRequest {
  std::string model;
  std::vector<openrouter::OpenRouterMessageJson> messages;
  std::optional<std::vector<core::json::Value>> tools;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  core::json::Record to_record() const;
  std::string to_json() const;
};

class NvidiaVendor : public VendorBase {
 public:
  NvidiaVendor(std::string base_url, std::string model, std::string api_key)
      : VendorBase(std::move(base_url), std::move(model), std::move(api_key)) {}

  // Static, so a request can be converted without a vendor object: the model comes from the
  // request, not from the name given to the constructor. The result has stream false.
  static NvidiaRequest convert_request(std::optional<std::string> persona, const types::LlmRequest& request,
                                       const types::ReactSession& session, const types::ReactContext& context);
  std::string_view provider_name() const override { return "nvidia"; }

 protected:
  // Overwrites the converted request's stream flag with the argument, then returns the JSON text.
  std::string build_body(std::optional<std::string> persona, const types::LlmRequest& request,
                         const types::ReactSession& session, const types::ReactContext& context,
                         bool stream) const override;
  std::string_view log_target() const override { return "react::llm::vendor::nvidia"; }
};

}  // namespace react::llm::vendor::nvidia
