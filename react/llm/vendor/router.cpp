/*
 * Forwards each completion to one of the registered vendor clients. Both entry points split the
 * model text, look the client up, strip the vendor key from the request and await that client's
 * call. The client list is shared, so a reader-writer lock guards it, held only during lookup or
 * registration and never across an await.
 */
#include "react/llm/vendor/router.hpp"

#include <mutex>

namespace react::llm::vendor::router {

using client::LlmError;

std::pair<std::optional<std::string_view>, std::string_view> split_model(std::string_view model) {
  auto slash = model.find('/');
  if (slash == std::string_view::npos || slash + 1 == model.size()) return {std::nullopt, model};
  const std::string_view key = model.substr(0, slash);
  for (std::string_view known : kVendorKeys) {
    if (key == known) return {key, model.substr(slash + 1)};
  }
  return {std::nullopt, model};
}

void LlmRouter::add_vendor(std::string key, std::shared_ptr<client::LlmClient> vendor) {
  std::unique_lock lock(mutex_);
  for (auto& [k, v] : vendors_) {
    if (k == key) {
      // Replacing in place keeps the entry's position, so the default vendor, the first entry,
      // stays first.
      v = std::move(vendor);
      return;
    }
  }
  vendors_.emplace_back(std::move(key), std::move(vendor));
}

bool LlmRouter::empty() const {
  std::shared_lock lock(mutex_);
  return vendors_.empty();
}

std::shared_ptr<client::LlmClient> LlmRouter::find(std::optional<std::string_view> key) const {
  std::shared_lock lock(mutex_);
  // Only a model without a key falls back to the first entry; a known but unregistered key gives
  // null.
  if (!key) return vendors_.empty() ? nullptr : vendors_.front().second;
  for (const auto& [k, v] : vendors_) {
    if (k == *key) return v;
  }
  return nullptr;
}

core::rt::Task<core::Result<client::LlmResponse, LlmError>> LlmRouter::complete(std::optional<std::string> persona,
                                                                                client::LlmRequest request,
                                                                                const client::ReactSession& session,
                                                                                const client::ReactContext& context) {
  auto [key, part] = split_model(request.model);
  auto vendor = find(key);
  if (!vendor) co_return core::Err{LlmError::Other("Unknown vendor: " + request.model)};
  // key and part are views into request.model, so the lookup must come before this assignment,
  // which copies part before overwriting the text.
  request.model = std::string(part);
  auto call = vendor->complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

core::rt::Task<core::Result<client::TokenStream, LlmError>> LlmRouter::stream_complete(
    std::optional<std::string> persona, client::LlmRequest request, const client::ReactSession& session,
    const client::ReactContext& context) {
  auto [key, part] = split_model(request.model);
  auto vendor = find(key);
  // Unlike in complete(), a missing vendor is not reported as an error here.
  if (!vendor) co_return client::empty_stream();
  request.model = std::string(part);
  auto call = vendor->stream_complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

}  // namespace react::llm::vendor::router
