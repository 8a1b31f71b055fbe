// Agents over the bus: "AgentRpcClient", "AgentCallableServer" and the Agent
// methods that make them or add remote agent tools.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/bus/client.hpp"
#include "agent/bus/server.hpp"
#include "tvko/agent.hpp"
#include "tvko/bridge.hpp"
#include "tvko/bus.hpp"
#include "tvko/classes.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::agent {

using bridge::Produce;
using core::json::Value;
using core::rt::Task;
using SessionHandle = ::bus::session::SessionHandle;

// The client lock around one client.
struct ClientCell {
  // Takes the client by value and moves it in, so the cell owns it and later callers reach it only
  // through the lock.
  explicit ClientCell(::agent::bus::AgentRpcClient c) : client(std::move(c)) {}
  kit::PoisonMutex lock{"Client lock poisoned"};
  ::agent::bus::AgentRpcClient client;
};

// The server lock around one started server; releasing it stops serving.
struct ServerCell {
  explicit ServerCell(std::unique_ptr<::agent::bus::AgentCallableServer> s) : server(std::move(s)) {}
  kit::PoisonMutex lock{"Server lock poisoned"};
  std::unique_ptr<::agent::bus::AgentCallableServer> server;
};

// The Python object is a thin handle: tasks take their own reference to the cell, so a call in
// flight keeps the client alive after the handle is gone.
struct PyAgentRpcClient {
  std::shared_ptr<ClientCell> cell;
  // Declaring a destructor removes the implicit move, so py::cast copies the handle and this also
  // runs for the temporary passed to it. It must therefore cope with a cell that other handles
  // still share.
  ~PyAgentRpcClient() { bus::leave_after_fork(cell); }
};

// The server lives as long as some reference to the cell does. Dropping the last one destroys the
// unique_ptr and with it the server.
struct PyAgentCallableServer {
  std::shared_ptr<ServerCell> cell;
  ~PyAgentCallableServer() { bus::leave_after_fork(cell); }
};

namespace {

// Same text as the lock in AgentCell, to be kept in step with it. Tasks use lock.with, which
// reports a poisoned lock as an empty result, so they have to raise this message themselves.
constexpr const char* kAgentPoisoned = "Agent lock poisoned";

// ------------------------------------------------------------ Agent methods

Task<Produce> rpc_client_task(std::shared_ptr<AgentCell> agent, std::string endpoint, bus::BusHandle bus) {
  // The pending call is a named local that is then awaited, the same pattern as in the agent's
  // runs. No lock is held while the session is being obtained.
  auto pending = bus::session_from_bus(std::move(bus));
  SessionHandle session = co_await std::move(pending);
  // The empty body only tests the lock: nothing is read from the agent, but a poisoned one still
  // makes the call fail with RuntimeError.
  if (!agent->lock.with([] {})) co_return bridge::raise_runtime_error(kAgentPoisoned);
  auto cell = std::make_shared<ClientCell>(::agent::bus::AgentRpcClient(std::move(endpoint), std::move(session)));
  co_return [cell]() { return py::cast(PyAgentRpcClient{cell}); };
}

Task<Produce> serve_task(std::shared_ptr<AgentCell> agent, std::string endpoint, bus::BusHandle bus) {
  // The session comes first and the copy second, so changes made to the agent while this waits are
  // still part of what is served.
  auto pending = bus::session_from_bus(std::move(bus));
  SessionHandle session = co_await std::move(pending);
  // The agent as it stands now is served: each served run starts from this
  // copy's session, which no run writes to.
  auto copy = agent->lock.with([&] { return std::make_shared<const NativeAgent>(agent->agent); });
  if (!copy) co_return bridge::raise_runtime_error(kAgentPoisoned);
  auto server = std::make_unique<::agent::bus::AgentCallableServer>(std::move(endpoint), std::move(session),
                                                                    std::move(*copy));
  // Until start succeeds the server belongs to this coroutine alone. On failure it is destroyed
  // with the frame, and Python gets an error instead of a server object.
  auto started = co_await server->start();
  if (!started.ok()) co_return bridge::raise_runtime_error(started.error().display());
  auto cell = std::make_shared<ServerCell>(std::move(server));
  co_return [cell]() { return py::cast(PyAgentCallableServer{cell}); };
}

Task<Produce> remote_tool_task(std::shared_ptr<AgentCell> agent, std::string tool_name, std::string endpoint,
                               bus::BusHandle bus) {
  auto pending = bus::session_from_bus(std::move(bus));
  SessionHandle session = co_await std::move(pending);
  // Works on the agent in the cell, not on a copy as serve_task does. The lock is taken only once
  // the session is there, so it is never held across the await.
  auto added = agent->lock.with([&] {
    return agent->agent.add_remote_agent_tool(std::move(tool_name), std::move(endpoint), std::move(session));
  });
  // Two layers of failure: an empty outer value means the lock was poisoned and the tool was never
  // tried, while an inner error means the agent refused it.
  if (!added) co_return bridge::raise_runtime_error(kAgentPoisoned);
  if (!added->ok()) co_return bridge::raise_runtime_error(added->error().display());
  co_return []() { return py::none(); };
}

// The endpoint of a tool served under `server_endpoint`: one leading
// "zenoh/" dropped, then "{rest}/{tool_name}".
std::string python_tool_endpoint(const std::string& server_endpoint, const std::string& tool_name) {
  constexpr std::string_view kPrefix = "zenoh/";
  std::string_view rest = server_endpoint;
  // "zenoh/team/a" with tool "add" gives "team/a/add", and "team/a" gives the same. Only one
  // prefix goes: "zenoh/zenoh/a" becomes "zenoh/a/add".
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  return std::string(rest) + "/" + tool_name;
}

// ------------------------------------------------------------ client methods

Task<Produce> invoke_task(std::shared_ptr<ClientCell> cell, std::string method, std::optional<std::string> task,
                          std::optional<std::string> tool_name, std::optional<Value> args) {
  // The call is made on a copy, so the lock is free during the round trip and several calls from
  // one client can overlap. The copy sits in the coroutine frame and outlives the await.
  auto client = cell->lock.with([&] { return cell->client; });
  if (!client) co_return bridge::raise_runtime_error("Client lock poisoned");
  auto pending = client->invoke_rpc(std::move(method), std::move(task), std::move(tool_name), std::move(args));
  auto result = co_await std::move(pending);
  if (!result.ok()) co_return bridge::raise_runtime_error(result.error().display());
  // The reply is carried as a C++ value and becomes Python objects only when the callable runs.
  co_return [value = std::move(result).value()]() { return utils::json_to_py(value); };
}

// A text read as exactly one JSON value; ValueError with the reader's text.
Value json_arg(const std::string& text) {
  auto parsed = core::json::parse(text);
  // Runs in the Python call itself and not in a task, so malformed text raises at once and nothing
  // is sent.
  if (!parsed.ok()) kit::raise(PyExc_ValueError, parsed.error().display());
  return std::move(parsed).value();
}


}  // namespace

void define_rpc_methods(py::class_<PyAgent>& cls) {
  kit::method(cls, "rpc_client($self, endpoint, bus)\n--\n\n", {"endpoint", "bus"},
              [](PyAgent& self, const kit::Args& a) {
                // Arguments are converted here, while the Python call is still running. The task
                // receives only C++ values and a shared reference to the cell, so it still works
                // if the Agent object is dropped before the awaitable finishes.
                std::string endpoint = kit::to_str(a[0], "endpoint");
                auto bus = bus::bus_arg(a[1], "bus");
                return bridge::spawn_awaitable(rpc_client_task(self.agent, std::move(endpoint), std::move(bus)));
              });
  kit::method(cls, "as_callable_server($self, endpoint, bus)\n--\n\n", {"endpoint", "bus"},
              [](PyAgent& self, const kit::Args& a) {
                std::string endpoint = kit::to_str(a[0], "endpoint");
                auto bus = bus::bus_arg(a[1], "bus");
                return bridge::spawn_awaitable(serve_task(self.agent, std::move(endpoint), std::move(bus)));
              });
}

void define_remote_tool_methods(py::class_<PyAgent>& cls) {
  kit::method(cls, "add_remote_agent_tool($self, tool_name, endpoint, bus)\n--\n\n", {"tool_name", "endpoint", "bus"},
              [](PyAgent& self, const kit::Args& a) {
                std::string tool_name = kit::to_str(a[0], "tool_name");
                std::string endpoint = kit::to_str(a[1], "endpoint");
                auto bus = bus::bus_arg(a[2], "bus");
                return bridge::spawn_awaitable(
                    remote_tool_task(self.agent, std::move(tool_name), std::move(endpoint), std::move(bus)));
              });
  kit::method(cls, "add_python_tool($self, tool_name, server_endpoint, bus)\n--\n\n",
              {"tool_name", "server_endpoint", "bus"}, [](PyAgent& self, const kit::Args& a) {
                std::string tool_name = kit::to_str(a[0], "tool_name");
                std::string server_endpoint = kit::to_str(a[1], "server_endpoint");
                auto bus = bus::bus_arg(a[2], "bus");
                // The tool keeps its plain name in the agent; only the endpoint gets the joined
                // form. From here on the path is the same as for add_remote_agent_tool.
                std::string endpoint = python_tool_endpoint(server_endpoint, tool_name);
                return bridge::spawn_awaitable(
                    remote_tool_task(self.agent, std::move(tool_name), std::move(endpoint), std::move(bus)));
              });
}

void define_agent_rpc_client(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyAgentRpcClient>(m, "AgentRpcClient", "");
  bus::method(cls, "endpoint($self)\n--\n\n", {}, [](PyAgentRpcClient& self, const kit::Args&) {
    auto& cell = *self.cell;
    // Only the read happens under the lock; the Python string is built after it is released.
    return py::str(cell.lock.with_py([&] { return cell.client.endpoint(); }));
  });
  bus::method(cls, "list($self)\n--\n\n", {}, [](PyAgentRpcClient& self, const kit::Args&) {
    // The three client methods share invoke_task and differ in the method name and in which
    // optionals are filled: none here, tool name and arguments for "tool/call", and the task for
    // "llm/run".
    return bridge::spawn_awaitable(invoke_task(self.cell, "tool/list", std::nullopt, std::nullopt, std::nullopt));
  });
  bus::method(cls, "call($self, tool_name, args_json)\n--\n\n", {"tool_name", "args_json"},
              [](PyAgentRpcClient& self, const kit::Args& a) {
                std::string tool_name = kit::to_str(a[0], "tool_name");
                std::string args_json = kit::to_str(a[1], "args_json");
                // Parsed before the task is spawned, so the ValueError comes from call() and not
                // from awaiting its result.
                Value args = json_arg(args_json);
                return bridge::spawn_awaitable(
                    invoke_task(self.cell, "tool/call", std::nullopt, std::move(tool_name), std::move(args)));
              });
  bus::method(cls, "llm_run($self, task)\n--\n\n", {"task"}, [](PyAgentRpcClient& self, const kit::Args& a) {
    std::string task = kit::to_str(a[0], "task");
    return bridge::spawn_awaitable(invoke_task(self.cell, "llm/run", std::move(task), std::nullopt, std::nullopt));
  });
}

void define_agent_callable_server(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyAgentCallableServer>(m, "AgentCallableServer", "");
  bus::method(cls, "endpoint($self)\n--\n\n", {}, [](PyAgentCallableServer& self, const kit::Args&) {
    auto& cell = *self.cell;
    return py::str(cell.lock.with_py([&] { return cell.server->endpoint(); }));
  });
  // A server object exists only once started and serves until released.
  bus::method(cls, "is_started($self)\n--\n\n", {},
              [](PyAgentCallableServer&, const kit::Args&) { return py::bool_(true); });
}

}  // namespace tvko_native::agent
