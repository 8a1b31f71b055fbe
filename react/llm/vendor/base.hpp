// The shared body of the OpenAI-compatible vendor clients: default model,
// URL, headers, status handling, log lines and the stream reader task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "react/llm/client.hpp"
#include "react/llm/http.hpp"

namespace react::llm::vendor {

class VendorBase : public client::LlmClient {
 public:
  VendorBase(std::string base_url, std::string model, std::string api_key);

  core::rt::Task<core::Result<client::LlmResponse, client::LlmError>> complete(
      std::optional<std::string> persona, client::LlmRequest request, const client::ReactSession& session,
      const client::ReactContext& context) override;
  core::rt::Task<core::Result<client::TokenStream, client::LlmError>> stream_complete(
      std::optional<std::string> persona, client::LlmRequest request, const client::ReactSession& session,
      const client::ReactContext& context) override;
  bool supports_streaming() const override { return true; }

  const std::string& model() const { return endpoint_->model; }
  const std::string& base_url() const { return endpoint_->base_url; }

 protected:
  // The request record as compact JSON, with the stream flag set as given.
  virtual std::string build_body(std::optional<std::string> persona, const client::LlmRequest& request,
                                 const client::ReactSession& session, const client::ReactContext& context,
                                 bool stream) const = 0;
  virtual std::string_view log_target() const = 0;
  virtual bool logs_stream_request() const { return true; }

 private:
  // Fixed at construction; a call in flight keeps its own handle on it.
  struct Endpoint {
    std::string model;
    std::string base_url;
    std::string api_key;
  };
  std::shared_ptr<const Endpoint> endpoint_;
  std::shared_ptr<http::Client> client_;
};

// Reads a streamed body into the channel: chunks become tokens, tool calls are
// put together, and the stream ends at the done line, the end of the body or
// a body failure. Stops early when the receiver is gone.
core::rt::Task<void> stream_reader_task(http::Response response, core::rt::Sender<client::StreamItem> tx);

}  // namespace react::llm::vendor
