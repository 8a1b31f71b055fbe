// Python class "McpClient": one MCP server connection. The object holds only
// a shared handle to the native client; every awaitable method takes its own
// handle, so a running call keeps the client (and its server) alive.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "agent/mcp/client.hpp"
#include "tvko/bridge.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::mcp {

namespace py = pybind11;
using ::agent::mcp::client::McpClient;
using bridge::Produce;
using core::json::Value;
using core::rt::Task;

namespace {

// Connects Python calls to a native MCP client. An awaitable method converts its Python arguments
// first, then hands a coroutine to the bridge; the coroutine waits for the client and ends in a
// Produce, a callable that builds the Python result when it is called. Native failures become
// RuntimeError by the same route. connect_http and health_status skip the coroutine and return
// their result directly.
Produce value_result(Value v) {
  return [v = std::move(v)]() { return utils::json_to_py(v); };
}

// Converts the items to JSON at once, so the returned callable owns its data and does not refer to
// `items`, which may be a local of a coroutine about to end. No items gives an empty array.
template <class List>
Produce list_result(const List& items) {
  Value list = Value::array();
  for (const auto& item : items) list.push_back(item.to_value());
  return value_result(std::move(list));
}

// Copies share one native client, so a restart made through one copy affects the others. The
// methods can be const because what they change lives in that client, not here.
class PyMcpClient {
 public:
  // The client must not be null: the methods dereference it without a check.
  explicit PyMcpClient(std::shared_ptr<McpClient> client) : client_(std::move(client)) {}

  static py::object spawn(const py::object& command, const py::object& args) {
    // Converted before the awaitable exists, so a wrong type raises TypeError at the call and not
    // at the await. The task then owns plain C++ strings and needs no Python object.
    std::string cmd = kit::to_str(command, "command");
    std::vector<std::string> argv = kit::to_str_list(args, "args");
    return bridge::spawn_awaitable(spawn_task(std::move(cmd), std::move(argv)));
  }

  // Returns the object itself, not an awaitable; the binding moves it into a new Python instance.
  static PyMcpClient connect_http(const py::object& url) {
    return PyMcpClient(McpClient::connect_http(kit::to_str(url, "url")));
  }

  // Passing client_ by value copies the shared handle into the coroutine's frame, where it lives
  // until the task is done.
  py::object initialize() const { return bridge::spawn_awaitable(initialize_task(client_)); }
  py::object list_tools() const { return bridge::spawn_awaitable(list_tools_task(client_)); }

  py::object call_tool(const py::object& name, const py::object& arguments) const {
    std::string tool = kit::to_str(name, "name");
    // The arguments are JSON text, not a dict: '{"text": "hello"}' is accepted, while a Python
    // dict raises TypeError.
    std::string text = kit::to_str(arguments, "arguments");
    auto client = client_;
    auto parsed = core::json::parse(text);
    // Malformed JSON raises ValueError at the call, before any task is started. Only the syntax is
    // checked here; text such as [1] also passes this step.
    if (!parsed.ok()) throw py::value_error(parsed.error().display());
    return bridge::spawn_awaitable(call_tool_task(std::move(client), std::move(tool), std::move(parsed).value()));
  }

  py::object list_resources() const { return bridge::spawn_awaitable(list_resources_task(client_)); }

  py::object read_resource(const py::object& uri) const {
    std::string text = kit::to_str(uri, "uri");
    return bridge::spawn_awaitable(read_resource_task(client_, std::move(text)));
  }

  py::object list_prompts() const { return bridge::spawn_awaitable(list_prompts_task(client_)); }
  py::object restart() const { return bridge::spawn_awaitable(restart_task(client_)); }

  // Reads the status synchronously and returns the converted value, so Python must not await it.
  py::object health_status() const { return utils::json_to_py(client_->health_status().to_value()); }

 private:
  // Static because no PyMcpClient exists yet; the task makes the first one.
  static Task<Produce> spawn_task(std::string command, std::vector<std::string> args) {
    auto pending = McpClient::spawn(std::move(command), std::move(args));
    auto client = co_await std::move(pending);
    if (!client.ok()) co_return bridge::raise_runtime_error(client.error().display());
    // The callable carries only the native handle, and the Python object is made when it runs.
    // Each run would wrap the same client again.
    co_return [c = std::move(client).value()]() { return py::cast(PyMcpClient(c)); };
  }

  // The task functions are static and take the handle as a parameter. A member coroutine would
  // keep only `this`, which could dangle if Python dropped the object while the call was
  // suspended.
  static Task<Produce> initialize_task(std::shared_ptr<McpClient> client) {
    auto caps = co_await client->initialize();
    if (!caps.ok()) co_return bridge::raise_runtime_error(caps.error().display());
    co_return value_result(caps->to_value());
  }

  static Task<Produce> list_tools_task(std::shared_ptr<McpClient> client) {
    auto tools = co_await client->list_tools();
    if (!tools.ok()) co_return bridge::raise_runtime_error(tools.error().display());
    // The tools are converted before this frame, which owns them, is destroyed.
    co_return list_result(tools.value());
  }

  static Task<Produce> call_tool_task(std::shared_ptr<McpClient> client, std::string name, Value arguments) {
    auto pending = client->call_tool(std::move(name), std::move(arguments));
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return bridge::raise_runtime_error(result.error().display());
    // The result is already a JSON value, so it is moved on without a to_value step.
    co_return value_result(std::move(result).value());
  }

  static Task<Produce> list_resources_task(std::shared_ptr<McpClient> client) {
    auto resources = co_await client->list_resources();
    if (!resources.ok()) co_return bridge::raise_runtime_error(resources.error().display());
    co_return list_result(resources.value());
  }

  // The URI is taken by value so that the frame owns it; a reference could outlive the caller's
  // string.
  static Task<Produce> read_resource_task(std::shared_ptr<McpClient> client, std::string uri) {
    auto pending = client->read_resource(std::move(uri));
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return bridge::raise_runtime_error(result.error().display());
    co_return value_result(result->to_value());
  }

  static Task<Produce> list_prompts_task(std::shared_ptr<McpClient> client) {
    auto prompts = co_await client->list_prompts();
    // list_prompts yields the list itself rather than a result with an error, so there is no
    // failure branch as in the other tasks.
    co_return list_result(prompts);
  }

  // Restarts the client in place: the handle stays the same, so existing Python objects remain
  // connected to it. The new capabilities are returned in the same form as from initialize.
  static Task<Produce> restart_task(std::shared_ptr<McpClient> client) {
    auto caps = co_await client->restart();
    if (!caps.ok()) co_return bridge::raise_runtime_error(caps.error().display());
    co_return value_result(caps->to_value());
  }

  // No method here replaces the handle after construction.
  std::shared_ptr<McpClient> client_;
};

// Carries no text signature, because the class has no constructor; Python gets instances from
// spawn or connect_http.
constexpr const char* kClassDoc =
    "A Python-accessible MCP client.\n"
    "\n"
    "Example:\n"
    "    client = await McpClient.spawn(\"npx\", [\"-y\", \"@modelcontextprotocol/server-everything\"])\n"
    "    await client.initialize()\n"
    "    tools = await client.list_tools()\n"
    "    result = await client.call_tool(\"echo\", '{\"text\": \"hello\"}')\n";

// The text before the "--" line is the signature, and the kit also takes the Python method name
// from its front, so renaming a method means editing this string. Static methods list no $self.
constexpr const char* kSpawnDoc =
    "spawn(command, args)\n--\n\n"
    "Spawn a new MCP server process.\n\n"
    "Args:\n"
    "    command: The command to run (e.g. \"npx\", \"python3\")\n"
    "    args: Arguments to pass to the command\n\n"
    "Returns:\n"
    "    McpClient instance (not yet initialized)";

constexpr const char* kConnectHttpDoc =
    "connect_http(url)\n--\n\n"
    "Connect to an MCP server via HTTP (Streamable HTTP transport).\n\n"
    "Args:\n"
    "    url: The MCP server endpoint URL (e.g. \"http://127.0.0.1:8000/mcp\")\n\n"
    "Returns:\n"
    "    McpClient instance (not yet initialized)";

constexpr const char* kInitializeDoc =
    "initialize($self)\n--\n\n"
    "Initialize the MCP connection.\n\n"
    "Returns:\n"
    "    dict with server capabilities (tools, resources, prompts)";

constexpr const char* kListToolsDoc =
    "list_tools($self)\n--\n\n"
    "List available tools from the MCP server.\n\n"
    "Returns:\n"
    "    List of dicts, each with keys: name, description, input_schema";

constexpr const char* kCallToolDoc =
    "call_tool($self, name, arguments)\n--\n\n"
    "Call an MCP tool by name with the given arguments.\n\n"
    "Args:\n"
    "    name: Tool name\n"
    "    arguments: JSON-serializable dict of arguments\n\n"
    "Returns:\n"
    "    Tool result as a JSON-serializable dict";

constexpr const char* kListResourcesDoc =
    "list_resources($self)\n--\n\n"
    "List available resources from the MCP server.\n\n"
    "Returns:\n"
    "    List of dicts, each with keys: uri, name, description, mime_type";

constexpr const char* kReadResourceDoc =
    "read_resource($self, uri)\n--\n\n"
    "Read a resource by URI.\n\n"
    "Args:\n"
    "    uri: Resource URI\n\n"
    "Returns:\n"
    "    dict with key \"contents\": a list of {uri, mime_type, text}";

constexpr const char* kListPromptsDoc =
    "list_prompts($self)\n--\n\n"
    "List available prompts from the MCP server.\n\n"
    "Returns:\n"
    "    List of dicts, each with keys: name, description, arguments";

constexpr const char* kRestartDoc =
    "restart($self)\n--\n\n"
    "Restart the MCP client connection.\n\n"
    "This will reinitialize the connection to the MCP server,\n"
    "useful for recovering from connection failures.\n\n"
    "Returns:\n"
    "    dict with server capabilities after reinitialization";

// The keys come from the native status's to_value(), not from code here, so this text must be kept
// in step with it by hand.
constexpr const char* kHealthStatusDoc =
    "health_status($self)\n--\n\n"
    "Get detailed health status of the MCP client.\n\n"
    "Returns:\n"
    "    dict with keys: state, error (only while state is \"failed\"), initialized, last_ping,\n"
    "    last_error, restart_count, idle_duration (last_ping and idle_duration are always None:\n"
    "    the client neither pings the server nor times idleness)";

}  // namespace

// No kit::init is called, so McpClient() raises TypeError.
void define_mcp_client(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyMcpClient>(m, "McpClient", kClassDoc);
  // The names bind in this order to a[0] and a[1]. They repeat the signature in the docstring, and
  // both must be changed together.
  kit::static_method(cls, kSpawnDoc, {"command", "args"},
                     [](const kit::Args& a) { return PyMcpClient::spawn(a[0], a[1]); });
  kit::static_method(cls, kConnectHttpDoc, {"url"}, [](const kit::Args& a) { return PyMcpClient::connect_http(a[0]); });
  // An empty parameter list still checks the call: any extra argument raises TypeError.
  kit::method(cls, kInitializeDoc, {}, [](PyMcpClient& c, const kit::Args&) { return c.initialize(); });
  kit::method(cls, kListToolsDoc, {}, [](PyMcpClient& c, const kit::Args&) { return c.list_tools(); });
  kit::method(cls, kCallToolDoc, {"name", "arguments"},
              [](PyMcpClient& c, const kit::Args& a) { return c.call_tool(a[0], a[1]); });
  kit::method(cls, kListResourcesDoc, {}, [](PyMcpClient& c, const kit::Args&) { return c.list_resources(); });
  kit::method(cls, kReadResourceDoc, {"uri"}, [](PyMcpClient& c, const kit::Args& a) { return c.read_resource(a[0]); });
  kit::method(cls, kListPromptsDoc, {}, [](PyMcpClient& c, const kit::Args&) { return c.list_prompts(); });
  kit::method(cls, kRestartDoc, {}, [](PyMcpClient& c, const kit::Args&) { return c.restart(); });
  kit::method(cls, kHealthStatusDoc, {}, [](PyMcpClient& c, const kit::Args&) { return c.health_status(); });
}

}  // namespace tvko_native::mcp
