#include "agent/mcp/adapter.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace agent::mcp::adapter {

using core::Err;
using react::tool::error::ToolError;

namespace {

using CallResult = core::Result<core::json::Value, client::McpError>;

core::rt::Task<std::optional<CallResult>> call(std::shared_ptr<client::McpClient> client, std::string tool,
                                               core::json::Value args,
                                               const core::rt::CancelToken* token = nullptr) {
  auto called = client->call_tool(std::move(tool), std::move(args), token);
  co_return co_await std::move(called);
}

// Ends once `token` is cancelled: when its descriptor turns readable, or,
// without one, checked every tenth of a second.
core::rt::Task<void> until_cancelled(core::rt::CancelToken* token) {
  namespace asio = boost::asio;
  const int fd = token->fd();
  if (fd < 0) {
    while (!token->cancelled()) co_await core::rt::sleep(std::chrono::milliseconds(100));
    co_return;
  }
  // A read, not a wait: it tries at once, so a count written before the wait
  // began is not missed.
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watch(ex, fd);
  struct Release {
    asio::posix::stream_descriptor& d;
    ~Release() { d.release(); }  // the token owns the descriptor
  } release{watch};
  std::array<std::uint64_t, 1> count{};
  co_await watch.async_read_some(asio::buffer(count), asio::use_awaitable);
  // Put back what was read: the descriptor stays readable for other watchers.
  [[maybe_unused]] auto n = ::write(fd, count.data(), sizeof count[0]);
}

// The call, or nullopt once `token` is cancelled first: the call is then
// cancelled where it stands (waiting for the transport, or in its exchange)
// and has ended when this returns.
core::rt::Task<std::optional<CallResult>> call_unless_cancelled(std::shared_ptr<client::McpClient> client,
                                                                std::string tool, core::json::Value args,
                                                                core::rt::CancelToken* token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto calling = call(std::move(client), std::move(tool), std::move(args), token);
  auto watching = until_cancelled(token);
  auto race = std::move(calling) || std::move(watching);
  auto either = co_await std::move(race);
  if (either.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(either));
}

}  // namespace

McpToolAdapter::McpToolAdapter(std::string name, std::string tool_name, std::string description,
                               std::shared_ptr<client::McpClient> client, core::json::Value input_schema)
    : name_(std::move(name)),
      tool_name_(std::move(tool_name)),
      description_(std::move(description)),
      client_(std::move(client)),
      input_schema_(std::move(input_schema)) {}

react::tool::descriptor::ToolDefinition McpToolAdapter::to_openai_definition() const {
  auto definition = react::tool::descriptor::ToolDefinition::make(name_, description_);
  if (input_schema_.is_object()) definition.parameters = input_schema_;
  return definition;
}

react::tool::registry::ToolResult McpToolAdapter::run(const core::json::Value& args) const {
  // Cancelled before it began: nothing is sent.
  core::rt::CancelToken* token = core::rt::CancelToken::current();
  if (token != nullptr && token->cancelled()) return Err{ToolError::Failed("Tool call cancelled")};
  std::optional<CallResult> result;
  try {
    if (token == nullptr) {
      result = core::rt::block_on(call(client_, tool_name_, args));
    } else {
      result = core::rt::block_on(call_unless_cancelled(client_, tool_name_, args, token));
      if (!result && token->cancelled()) return Err{ToolError::Failed("Tool call cancelled")};
    }
  } catch (const std::exception& e) {
    TVKO_ERROR("agent::mcp::adapter", "[MCP] tool {} aborted: {}", name_, e.what());
  }
  if (!result) return Err{ToolError::Failed("Channel error: receiving on a closed channel")};
  if (!result->ok()) return Err{ToolError::Failed(result->error().display())};
  return std::move(*result).value();
}

}  // namespace agent::mcp::adapter
