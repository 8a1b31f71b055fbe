// Python classes "AgentConfig" and "Agent", the "StreamIterator" of streamed
// runs, and the conversions of task values into message content.
//
// A PyAgent holds one shared handle to the agent lock around the native agent.
// Methods take the lock only for short synchronous steps (never across an
// await); runs work on a copy made under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "agent/agent/agentic.hpp"
#include "core/json.hpp"
#include "react/llm/types.hpp"
#include "tvko/content.hpp"
#include "tvko/kit.hpp"

namespace tvko_native::agent {

namespace py = pybind11;
using NativeAgent = ::agent::agent::agentic::Agent;
using react::llm::types::Content;

// ------------------------------------------------------------ AgentConfig

class PyAgentConfig {
 public:
  std::string name = "agent";
  std::string model = "gpt-4";
  std::string base_url = "https://api.openai.com/v1";
  std::string api_key;
  std::string system_prompt = "You are a helpful assistant.";
  float temperature = 0.7f;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t timeout_secs = 60;
  std::uint64_t max_steps = 10;
  std::optional<std::uint64_t> circuit_breaker_max_failures;
  std::optional<std::uint64_t> circuit_breaker_cooldown_secs;
  std::optional<std::uint32_t> rate_limit_capacity;
  std::optional<std::uint64_t> rate_limit_window_secs;
  std::optional<std::uint32_t> rate_limit_max_retries;
  std::optional<std::uint64_t> rate_limit_retry_backoff_secs;
  std::optional<bool> rate_limit_auto_wait;

  // The runtime's configuration record made from this copy.
  ::agent::agent::agentic::AgentSettings settings() const;
};

// ------------------------------------------------------------------ Agent

// The agent lock around the native agent.
struct AgentCell {
  explicit AgentCell(NativeAgent a) : agent(std::move(a)) {}
  kit::PoisonMutex lock{"Agent lock poisoned"};
  NativeAgent agent;
};

class PyAgent {
 public:
  explicit PyAgent(std::shared_ptr<AgentCell> cell) : agent(std::move(cell)) {}

  // Runs `body(native agent)` under the agent lock, from Python.
  template <class F>
  auto locked(F&& body) -> decltype(body(std::declval<NativeAgent&>())) {
    return agent->lock.with_py([&]() -> decltype(auto) { return body(agent->agent); });
  }

  // A copy of the native agent made under the lock, for one run.
  std::shared_ptr<NativeAgent> snapshot();

  std::shared_ptr<AgentCell> agent;
};

// A new Python "Agent" around a native agent made from `config`.
py::object make_agent(const PyAgentConfig& config);

// ------------------------------------------------------------- streamed runs

// The awaitable of `stream`: resolves to a new "StreamIterator".
py::object start_stream(PyAgent& self, const py::object& task);

// ------------------------------------------------------------ binding tables

void define_agent_config(py::module_& m);
void define_agent(py::module_& m);
void define_stream_iterator(py::module_& m);
void define_agent_rpc_client(py::module_& m);
void define_agent_callable_server(py::module_& m);
// Method groups of "Agent", added in the table's order: the remote agent
// tools; rpc_client and as_callable_server; skills, tools and MCP servers;
// then the session methods and register_hook.
void define_remote_tool_methods(py::class_<PyAgent>& cls);
void define_rpc_methods(py::class_<PyAgent>& cls);
void define_tool_methods(py::class_<PyAgent>& cls);
void define_session_methods(py::class_<PyAgent>& cls);

}  // namespace tvko_native::agent
