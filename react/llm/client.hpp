// The interface of everything that answers LLM requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "react/llm/response.hpp"
#include "react/llm/types.hpp"

namespace react::llm::client {

using response::LlmResponse;
using response::StreamToken;
using types::LlmError;
using types::LlmRequest;
using types::ReactContext;
using types::ReactSession;

// One item of a token stream.
using StreamItem = core::Result<StreamToken, LlmError>;
// An owned stream of items: a bounded channel (room for 32) fed by a reader task.
// `co_await stream.recv()` gives nullopt once the stream has ended.
using TokenStream = core::rt::Receiver<StreamItem>;

inline constexpr std::size_t kStreamCapacity = 32;

// Operations are lazy: nothing is sent before the returned task is awaited.
// Session and context are borrowed until the task finishes; the stream lives
// on its own. Implementations allow concurrent calls through shared access.
class LlmClient {
 public:
  virtual ~LlmClient() = default;

  virtual core::rt::Task<core::Result<LlmResponse, LlmError>> complete(std::optional<std::string> persona,
                                                                       LlmRequest request,
                                                                       const ReactSession& session,
                                                                       const ReactContext& context) = 0;
  virtual core::rt::Task<core::Result<TokenStream, LlmError>> stream_complete(std::optional<std::string> persona,
                                                                              LlmRequest request,
                                                                              const ReactSession& session,
                                                                              const ReactContext& context) = 0;
  virtual bool supports_streaming() const = 0;
  virtual std::string_view provider_name() const = 0;
};

// A stream that ends at once, with no item.
inline TokenStream empty_stream() {
  auto [tx, rx] = core::rt::channel<StreamItem>(kStreamCapacity);
  return std::move(rx);
}

}  // namespace react::llm::client
