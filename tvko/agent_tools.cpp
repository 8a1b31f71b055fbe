// Tool and skill methods of "Agent": Python tools, the shell tool, skills
// from a directory and MCP servers, with the MCP listings. Each awaitable
// checks its arguments at the call and takes the agent lock in its task only
// for the native step that changes or reads the agent.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "agent/mcp/adapter.hpp"
#include "agent/mcp/client.hpp"
#include "agent/tools/bash.hpp"
#include "tvko/agent.hpp"
#include "tvko/bridge.hpp"
#include "tvko/kit.hpp"
#include "tvko/python_tool.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::agent {

namespace {

using ::agent::mcp::adapter::McpToolAdapter;
using ::agent::mcp::client::McpClient;
using bridge::Produce;
using core::json::Value;
using core::rt::Task;

Produce poisoned(const AgentCell& cell) { return bridge::raise_runtime_error(cell.lock.poisoned_text()); }

Produce none_result() {
  return []() { return py::none(); };
}

// ---- Python tools, shell tool, skills

Task<Produce> add_tool_task(std::shared_ptr<AgentCell> cell, std::shared_ptr<react::tool::registry::AsyncTool> tool,
                            std::string name) {
  auto added = cell->lock.with([&] { return cell->agent.try_add_async_tool(std::move(tool)); });
  if (!added) co_return poisoned(*cell);
  if (!added->ok()) co_return bridge::raise_runtime_error(added->error().display());
  co_return [name = std::move(name)]() { return py::str(name); };
}

py::object add_tool(PyAgent& self, const py::object& tool) {
  auto adapter = python_tool_adapter(tool, "tool");
  std::string name(adapter->name());
  // A free agent lock (the usual case) adds the tool at the call: no task and
  // no thread hop. A busy one is waited for in a task.
  auto& cell = *self.agent;
  py::object loop = bridge::running_loop();  // no running loop: its RuntimeError, before the agent changes
  if (auto added = cell.lock.try_with_py([&] { return cell.agent.try_add_async_tool(adapter); })) {
    if (!added->ok()) return bridge::ready_awaitable(loop, bridge::raise_runtime_error(added->error().display()));
    return bridge::ready_awaitable(loop, [value = py::object(py::str(name))]() { return value; });
  }
  return bridge::spawn_awaitable(add_tool_task(self.agent, std::move(adapter), std::move(name)));
}

Task<Produce> add_bash_tool_task(std::shared_ptr<AgentCell> cell, std::string name, std::optional<std::string> root) {
  std::optional<std::filesystem::path> workspace;
  if (root) workspace.emplace(*root);
  auto tool = std::make_shared<::agent::tools::bash::BashTool>(std::move(name), std::move(workspace));
  auto added = cell->lock.with([&] { return cell->agent.try_add_tool(std::move(tool)); });
  if (!added) co_return poisoned(*cell);
  if (!added->ok()) co_return bridge::raise_runtime_error(added->error().display());
  co_return none_result();
}

py::object add_bash_tool(PyAgent& self, const py::object& name, const py::object& workspace_root) {
  std::string n = kit::to_str(name, "name");
  std::optional<std::string> root = kit::to_opt_str(workspace_root, "workspace_root");
  return bridge::spawn_awaitable(add_bash_tool_task(self.agent, std::move(n), std::move(root)));
}

// The skill files are read on the blocking pool, never on a worker.
Task<Produce> register_skills_task(std::shared_ptr<AgentCell> cell, std::string dir) {
  auto job = [cell, dir] { return cell->lock.with([&] { return cell->agent.register_skills_from_dir(dir); }); };
  auto pending = core::rt::spawn_blocking(std::move(job));
  auto registered = co_await std::move(pending);
  if (!registered) co_return poisoned(*cell);
  if (!registered->ok()) co_return bridge::raise_runtime_error(registered->error().display());
  co_return none_result();
}

py::object register_skills_from_dir(PyAgent& self, const py::object& dir_path) {
  std::string dir = kit::to_str(dir_path, "dir_path");
  return bridge::spawn_awaitable(register_skills_task(self.agent, std::move(dir)));
}

// ---- MCP servers

// Connects, lists the server's tools and registers them as "{namespace}_{tool}".
// The client lives on only in the adapters of its registered tools: when none
// is registered (failure, no tools, every name taken, cancellation) it is
// dropped here and its server process with it.
Task<Produce> add_mcp_task(std::shared_ptr<AgentCell> cell, std::string ns, std::shared_ptr<McpClient> client) {
  auto initialized = co_await client->initialize();
  if (!initialized.ok()) co_return bridge::raise_runtime_error(initialized.error().display());
  auto tools = co_await client->list_tools();
  if (!tools.ok()) co_return bridge::raise_runtime_error(tools.error().display());
  // The agent's tools outlive a server process that ends: their next call
  // starts it again (as an HTTP server's restart gets a new session).
  client->respawn_ended_server();
  bool live = cell->lock.with([&] {
    for (const auto& t : tools.value()) {
      std::string name = ns + "_" + t.name;
      cell->agent.add_tool(std::make_shared<McpToolAdapter>(name, t.name, t.description, client, t.input_schema));
      cell->agent.mark_mcp_tool(std::move(name));
    }
  });
  client.reset();
  if (!live) co_return poisoned(*cell);
  co_return none_result();
}

Task<Produce> add_mcp_stdio_task(std::shared_ptr<AgentCell> cell, std::string ns, std::string command,
                                 std::vector<std::string> args) {
  auto spawning = McpClient::spawn(std::move(command), std::move(args));
  auto client = co_await std::move(spawning);
  if (!client.ok()) co_return bridge::raise_runtime_error(client.error().display());
  auto adding = add_mcp_task(std::move(cell), std::move(ns), std::move(client).value());
  co_return co_await std::move(adding);
}

py::object add_mcp_server(PyAgent& self, const py::object& ns, const py::object& command, const py::object& args) {
  std::string n = kit::to_str(ns, "namespace");
  std::string cmd = kit::to_str(command, "command");
  std::vector<std::string> argv = kit::to_str_list(args, "args");
  return bridge::spawn_awaitable(add_mcp_stdio_task(self.agent, std::move(n), std::move(cmd), std::move(argv)));
}

py::object add_mcp_server_http(PyAgent& self, const py::object& ns, const py::object& url) {
  std::string n = kit::to_str(ns, "namespace");
  std::string u = kit::to_str(url, "url");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return bridge::spawn_awaitable(add_mcp_task(self.agent, std::move(n), McpClient::connect_http(std::move(u))));
}

// {name, description} of the MCP tools, or, with a prefix, of every tool whose
// name begins with it.
std::vector<std::pair<std::string, std::string>> tool_records(NativeAgent& a, const std::optional<std::string>& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  auto registry = a.tool_registry();
  if (!registry) return out;
  for (const auto& [name, tool] : registry->tools) {
    bool take = prefix ? name.compare(0, prefix->size(), *prefix) == 0 : registry->mcp_tools.count(name) != 0;
    if (take) out.emplace_back(name, tool->description());
  }
  return out;
}

Task<Produce> list_records_task(std::shared_ptr<AgentCell> cell, std::optional<std::string> prefix) {
  auto records = cell->lock.with([&] { return tool_records(cell->agent, prefix); });
  if (!records) co_return poisoned(*cell);
  co_return [records = std::move(*records)]() {
    py::list out;
    for (const auto& [name, description] : records) {
      py::dict d;
      d["description"] = description;
      d["name"] = name;
      out.append(d);
    }
    return py::object(out);
  };
}

py::object list_mcp_tools(PyAgent& self) { return bridge::spawn_awaitable(list_records_task(self.agent, std::nullopt)); }

py::object list_mcp_resources(PyAgent& self, const py::object& ns) {
  std::string prefix = kit::to_str(ns, "namespace") + "_";
  return bridge::spawn_awaitable(list_records_task(self.agent, std::move(prefix)));
}

py::list list_mcp_prompts(PyAgent& self) {
  auto records = self.locked([](NativeAgent& a) { return tool_records(a, std::nullopt); });
  py::list out;
  for (const auto& record : records) out.append(py::str(record.first));
  return out;
}

}  // namespace

void define_tool_methods(py::class_<PyAgent>& cls) {
  kit::method(cls, "register_skills_from_dir($self, dir_path)\n--\n\n", {"dir_path"},
              [](PyAgent& self, const kit::Args& a) { return register_skills_from_dir(self, a[0]); });
  kit::method(cls, "add_tool($self, tool)\n--\n\n", {"tool"},
              [](PyAgent& self, const kit::Args& a) { return add_tool(self, a[0]); });
  kit::method(cls, "add_mcp_server($self, namespace, command, args)\n--\n\n", {"namespace", "command", "args"},
              [](PyAgent& self, const kit::Args& a) { return add_mcp_server(self, a[0], a[1], a[2]); });
  kit::method(cls, "add_mcp_server_http($self, namespace, url)\n--\n\n", {"namespace", "url"},
              [](PyAgent& self, const kit::Args& a) { return add_mcp_server_http(self, a[0], a[1]); });
  kit::method(cls, "add_bash_tool($self, name, workspace_root)\n--\n\n", {"name", "workspace_root"},
              [](PyAgent& self, const kit::Args& a) { return add_bash_tool(self, a[0], a[1]); });
  kit::method(cls, "list_mcp_tools($self)\n--\n\n", {},
              [](PyAgent& self, const kit::Args&) { return list_mcp_tools(self); });
  kit::method(cls, "list_mcp_resources($self, namespace)\n--\n\n", {"namespace"},
              [](PyAgent& self, const kit::Args& a) { return list_mcp_resources(self, a[0]); });
  kit::method(cls, "list_mcp_prompts($self)\n--\n\n", {},
              [](PyAgent& self, const kit::Args&) { return list_mcp_prompts(self); });
}

}  // namespace tvko_native::agent
