// Python class "PythonTool" and its adapter: arguments go to the callback as
// a decoded JSON value, its str result is read back as one JSON value.
#include "tvko/python_tool.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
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

using Schema = std::shared_ptr<const Value>;

// The schema read from `text`: null when it is not exactly one JSON value.
// Trees are never changed, so tools built from the same text share one: a
// few recent texts are remembered (the interpreter lock guards the list),
// and a tree lives as long as a tool holds it.
Schema schema_of(std::string_view text) {
  struct Recent {
    std::string text;
    std::weak_ptr<const Value> tree;
  };
  constexpr std::size_t kRemembered = 8;
  constexpr std::size_t kLongest = 4096;  // longer texts are read each time
  static auto* recent = new std::array<Recent, kRemembered>();
  static std::size_t next = 0;
  for (auto& r : *recent) {
    if (r.text != text) continue;
    if (auto tree = r.tree.lock()) return tree;
  }
  auto parsed = core::json::parse(text);
  auto tree = std::make_shared<const Value>(parsed.ok() ? std::move(parsed).value() : Value());
  if (text.size() <= kLongest) {
    auto& slot = (*recent)[next++ % kRemembered];
    slot.text.assign(text);
    slot.tree = tree;
  }
  return tree;
}

// What a "PythonTool" holds, fixed at construction. The tool and every
// adapter made from it share this one block and hand out aliases into it.
struct Spec {
  std::string name;
  std::string description;
  Schema schema;
  gil::Ref callback;
};

class PyPythonTool {
 public:
  explicit PyPythonTool(std::shared_ptr<Spec> spec) : spec(std::move(spec)) {}

  std::shared_ptr<Spec> spec;
};

class PyPythonToolWrapper : public react::tool::registry::AsyncTool {
 public:
  explicit PyPythonToolWrapper(std::shared_ptr<Spec> spec) : spec_(std::move(spec)) {}

  std::string_view name() const override { return spec_->name; }
  std::string description() const override { return spec_->description; }
  core::json::Value json_schema() const override { return *spec_->schema; }
  Schema shared_schema() const override { return spec_->schema; }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make(spec_->name, spec_->description);
  }
  core::rt::Task<ToolResult> run(Value args) const override {
    return run_tool(spec_->name, std::shared_ptr<gil::Ref>(spec_, &spec_->callback), std::move(args));
  }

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

  std::shared_ptr<Spec> spec_;
};

constexpr const char* kClassDoc =
    "PythonTool(name, description, parameters, schema, callback)\n--\n\n"
    "A Python tool that wraps a Python callback function (supports both sync and async callbacks)";

}  // namespace

std::shared_ptr<react::tool::registry::AsyncTool> python_tool_adapter(py::handle tool, const char* arg) {
  return std::make_shared<PyPythonToolWrapper>(kit::to_instance<PyPythonTool>(tool, arg).spec);
}

void define_python_tool(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyPythonTool>(m, "PythonTool", kClassDoc);
  kit::init(cls, "PythonTool", {"name", "description", "parameters", "schema", "callback"}, [](const kit::Args& a) {
    auto spec = std::make_shared<Spec>();
    spec->name = kit::to_str(a[0], "name");
    spec->description = kit::to_str(a[1], "description");
    kit::to_str_view(a[2], "parameters");  // checked, then dropped
    spec->schema = schema_of(kit::to_str_view(a[3], "schema"));
    spec->callback = gil::Ref::borrow(a[4].ptr());
    return PyPythonTool(std::move(spec));
  });
  kit::method(cls, "name($self)\n--\n\n", {}, [](PyPythonTool& t, const kit::Args&) { return t.spec->name; });
  kit::method(cls, "description($self)\n--\n\n", {},
              [](PyPythonTool& t, const kit::Args&) { return t.spec->description; });
  kit::method(cls, "schema_json($self)\n--\n\n", {},
              [](PyPythonTool& t, const kit::Args&) { return core::json::to_string(*t.spec->schema); });
}

}  // namespace tvko_native::agent
