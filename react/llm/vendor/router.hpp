// Chooses the vendor client for each request by the model's "vendor/" prefix.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sync.hpp"
#include "react/llm/client.hpp"

namespace react::llm::vendor::router {

// The vendor keys a model text may start with ("openrouter/..."). Any other
// text before a "/" is part of the model's own name ("meta-llama/...").
inline constexpr std::string_view kVendorKeys[] = {"openai", "openrouter", "nvidia"};

// (vendor key, model part): "openrouter/a/b" -> ("openrouter", "a/b"). When
// the text before the first "/" is not one of kVendorKeys, or nothing follows
// it, there is no key and the model part is the whole text.
std::pair<std::optional<std::string_view>, std::string_view> split_model(std::string_view model);

class LlmRouter {
 public:
  LlmRouter() = default;

  // Stores the client under `key`, replacing one already there.
  void add_vendor(std::string key, std::shared_ptr<client::LlmClient> vendor);
  bool empty() const;

  // "Unknown vendor: {model}" (case Other) when no vendor serves the model.
  core::rt::Task<core::Result<client::LlmResponse, client::LlmError>> complete(std::optional<std::string> persona,
                                                                               client::LlmRequest request,
                                                                               const client::ReactSession& session,
                                                                               const client::ReactContext& context);
  // An empty stream when no vendor serves the model.
  core::rt::Task<core::Result<client::TokenStream, client::LlmError>> stream_complete(
      std::optional<std::string> persona, client::LlmRequest request, const client::ReactSession& session,
      const client::ReactContext& context);

 private:
  // The vendor for `key` (or the first registered one when no key), kept
  // alive by the returned handle for the length of the call.
  std::shared_ptr<client::LlmClient> find(std::optional<std::string_view> key) const;

  mutable core::sync::SharedMutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<client::LlmClient>>> vendors_;  // registration order
};

}  // namespace react::llm::vendor::router
