// Python class "PythonTool" and its adapter: arguments go to the callback as
// a decoded JSON value, its str result is read back as one JSON value.
#include "tvko/python_tool.hpp"

#include <utility>

#include "core/log.hpp"
#include "tvko/classes.hpp"
#include "tvko/gil.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::agent {

using core::json::Value;
using react::tool::error::ToolError;
using react::tool::registry::ToolResult;
using react::tool::registry::ToolStreamResult;

namespace {

constexpr const char* kTarget = "tvko_native::agent";

// The schema is never changed after it is read: a tool and the agents it
// was added to share one tree.
using Schema = std::shared_ptr<const Value>;

Schema schema_of(const std::string& text) {
  auto parsed = core::json::parse(text);
  return std::make_shared<const Value>(parsed.ok() ? std::move(parsed).value() : Value());
}

class PyPythonTool {
 public:
  PyPythonTool(std::string name, std::string description, Schema schema, py::object callback)
      : name(std::move(name)), description(std::move(description)), schema(std::move(schema)),
        callback(std::move(callback)) {}

  std::string name;
  std::string description;
  Schema schema;
  py::object callback;
};

class PyPythonToolWrapper : public react::tool::registry::AsyncTool {
 public:
  PyPythonToolWrapper(std::string name, std::string description, Schema schema, gil::Ref callback)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)),
        callback_(std::make_shared<gil::Ref>(std::move(callback))) {}

  std::string_view name() const override { return name_; }
  std::string description() const override { return description_; }
  core::json::Value json_schema() const override { return *schema_; }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make(name_, description_);
  }
  core::rt::Task<ToolResult> run(Value args) const override { return run_tool(name_, callback_, std::move(args)); }

 private:
  // Holds its own handle on the callback, so the call outlives the adapter.
  // Decoding the arguments, the call and reading its result take the
  // interpreter lock once, off the workers.
  static core::rt::Task<ToolResult> run_tool(std::string name, std::shared_ptr<gil::Ref> callback, Value args) {
    auto text = std::make_shared<std::string>(core::json::to_string(args));
    auto make_args = [text]() {
      py::object decoded = utils::json_loads()(py::str(*text));
      return gil::Ref::steal(PyTuple_Pack(1, decoded.ptr()));
    };
    auto read = [](py::handle result) -> ToolResult {
      if (!PyUnicode_Check(result.ptr())) {
        return core::Err{
            ToolError::Failed("TypeError: '" + kit::type_name(result.ptr()) + "' object is not an instance of 'str'")};
      }
      Py_ssize_t len = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(result.ptr(), &len);
      if (utf8 == nullptr) return core::Err{ToolError::Failed(utils::PyError::fetch().display)};
      auto parsed = core::json::parse(std::string_view(utf8, static_cast<std::size_t>(len)));
      if (!parsed.ok()) return core::Err{ToolError::Failed(parsed.error().display())};
      return std::move(parsed).value();
    };
    auto pending = utils::call_python_as<ToolResult>(std::move(callback), std::move(make_args), std::move(read));
    auto called = co_await std::move(pending);
    if (!called.ok()) {
      TVKO_WARN(kTarget, "Python tool '{}' raised: {}", name, called.error());
      co_return core::Err{ToolError::Failed(std::move(called).error())};
    }
    co_return std::move(called).value();
  }

  std::string name_;
  std::string description_;
  Schema schema_;
  std::shared_ptr<gil::Ref> callback_;
};

constexpr const char* kClassDoc =
    "PythonTool(name, description, parameters, schema, callback)\n--\n\n"
    "A Python tool that wraps a Python callback function (supports both sync and async callbacks)";

}  // namespace

std::shared_ptr<react::tool::registry::AsyncTool> python_tool_adapter(py::handle tool, const char* arg) {
  auto& t = kit::to_instance<PyPythonTool>(tool, arg);
  return std::make_shared<PyPythonToolWrapper>(t.name, t.description, t.schema, gil::Ref::borrow(t.callback.ptr()));
}

void define_python_tool(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyPythonTool>(m, "PythonTool", kClassDoc);
  kit::init(cls, "PythonTool", {"name", "description", "parameters", "schema", "callback"}, [](const kit::Args& a) {
    std::string name = kit::to_str(a[0], "name");
    std::string description = kit::to_str(a[1], "description");
    kit::to_str(a[2], "parameters");
    Schema schema = schema_of(kit::to_str(a[3], "schema"));
    return PyPythonTool(std::move(name), std::move(description), std::move(schema), a[4]);
  });
  kit::method(cls, "name($self)\n--\n\n", {}, [](PyPythonTool& t, const kit::Args&) { return t.name; });
  kit::method(cls, "description($self)\n--\n\n", {},
              [](PyPythonTool& t, const kit::Args&) { return t.description; });
  kit::method(cls, "schema_json($self)\n--\n\n", {},
              [](PyPythonTool& t, const kit::Args&) { return core::json::to_string(*t.schema); });
}

}  // namespace tvko_native::agent
