// The OpenAI vendor client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "react/llm/vendor/openrouter.hpp"

namespace react::llm::vendor::openai {

// Holds the members of one chat body. Temperature, max_tokens and stream are written only when
// set, so an empty optional means no member rather than null.
struct OpenAiRequest {
  std::string model;
  std::vector<openrouter::OpenRouterMessageJson> messages;
  std::optional<std::vector<core::json::Value>> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  core::json::Record to_record() const;
  std::string to_json() const;
};

class OpenAiVendor : public VendorBase {
 public:
  OpenAiVendor(std::string base_url, std::string model, std::string api_key)
      : VendorBase(std::move(base_url), std::move(model), std::move(api_key)) {}

  // Needs no vendor object: the model is read from request, and stream comes back false until
  // build_body sets it.
  static OpenAiRequest convert_request(std::optional<std::string> persona, const types::LlmRequest& request,
                                       const types::ReactSession& session, const types::ReactContext& context);
  std::string_view provider_name() const override { return "openai"; }

 protected:
  // Converts, then puts the caller's stream choice in place before the text is written.
  std::string build_body(std::optional<std::string> persona, const types::LlmRequest& request,
                         const types::ReactSession& session, const types::ReactContext& context,
                         bool stream) const override;
  std::string_view log_target() const override { return "react::llm::vendor::openai"; }
};

// Forwards every operation to its OpenAiVendor.
class OpenAiClient : public client::LlmClient {
 public:
  OpenAiClient(std::string base_url, std::string model, std::string api_key)
      : vendor_(std::move(base_url), std::move(model), std::move(api_key)) {}

  // Not a coroutine itself: it moves persona and request into the vendor's call and hands back
  // that call's task. session and context pass through as references, so they have to outlive any
  // use the task makes of them.
  core::rt::Task<core::Result<client::LlmResponse, client::LlmError>> complete(
      std::optional<std::string> persona, client::LlmRequest request, const client::ReactSession& session,
      const client::ReactContext& context) override {
    return vendor_.complete(std::move(persona), std::move(request), session, context);
  }
  core::rt::Task<core::Result<client::TokenStream, client::LlmError>> stream_complete(
      std::optional<std::string> persona, client::LlmRequest request, const client::ReactSession& session,
      const client::ReactContext& context) override {
    return vendor_.stream_complete(std::move(persona), std::move(request), session, context);
  }
  bool supports_streaming() const override { return vendor_.supports_streaming(); }
  std::string_view provider_name() const override { return vendor_.provider_name(); }

  // The reference points into this client and is valid only while the client lives.
  const OpenAiVendor& vendor() const { return vendor_; }

 private:
  // Held by value and built from the constructor's arguments, so each client has its own vendor.
  OpenAiVendor vendor_;
};

}  // namespace react::llm::vendor::openai
