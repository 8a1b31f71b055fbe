// Python class "LlmMessage" and the two message-dict conversions.
#include "tvko/message.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::agent {

using core::json::Value;
using react::llm::types::Content;
using react::llm::types::ContentPart;
using react::llm::types::LlmMessage;

namespace {

// "data:{type};base64,{data}" for inline data, the URL itself otherwise.
std::string source_url(const react::llm::types::Binary& binary) {
  // The URL case has to be handled first, because the std::get below throws
  // std::bad_variant_access for anything but Base64. A further kind of source would need its own
  // branch before it.
  if (const auto* url = std::get_if<react::llm::types::BinarySource::Url>(&binary.source.v)) return url->url;
  const auto& b64 = std::get<react::llm::types::BinarySource::Base64>(binary.source.v);
  return "data:" + binary.content_type + ";base64," + b64.data;
}

// Uses the kind twice, as the value of "type" and as the key of the payload. An "image/png" binary
// with base64 data "QUJD" gives {"type": "image_url", "image_url": {"url":
// "data:image/png;base64,QUJD"}}.
Value part_dict(const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.v)) {
    return Value{{"type", "text"}, {"text", text->text}};
  }
  const auto& binary = std::get<ContentPart::Binary>(part.v).binary;
  const std::string_view type = binary.content_type;
  const char* kind = "binary";
  // The test is case-sensitive and includes the slash: "image/png" gives "image_url", while
  // "Image/png" and "application/pdf" stay "binary".
  if (type.size() >= 6 && type.substr(0, 6) == "image/") {
    kind = "image_url";
  } else if (type.size() >= 6 && type.substr(0, 6) == "audio/") {
    kind = "audio_url";
  }
  return Value{{"type", kind}, {kind, Value{{"url", source_url(binary)}}}};
}

// The Python type tells the two forms apart: plain text becomes a str, parts become a list of
// dicts, even when there is a single part.
py::object content_to_py(const Content& content) {
  if (content.is_text()) return py::str(content.text());
  Value parts = Value::array();
  for (const auto& part : content.parts()) parts.push_back(part_dict(part));
  return utils::json_to_py(parts);
}

// The dict's own entry under `key` (no overridden lookup), or null.
py::handle entry(py::handle dict, const char* key) {
  // The reference is borrowed, so the handle is good while the dict still holds the entry. A key
  // stored with None gives a handle to None, not null.
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// A missing key reads as an empty string. A key present with None does not count as missing and
// goes to kit::to_str, with the key as the name for its error.
std::string text_entry(py::handle dict, const char* key) {
  py::handle value = entry(dict, key);
  return value ? kit::to_str(value, key) : std::string();
}

class PyLlmMessage {
 public:
  explicit PyLlmMessage(LlmMessage message) : message_(std::move(message)) {}

  py::dict to_py() const { return message_to_py(message_); }

 private:
  LlmMessage message_;
};

}  // namespace

// The key names here must stay in step with those message_from_py looks up. Each branch sets
// "role" first, which gives the dict its key order.
py::dict message_to_py(const LlmMessage& message) {
  py::dict out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // With if constexpr the branches for other kinds are discarded, so each may use fields
        // that its own kind alone has. A new kind not named here would fall into the last branch
        // and be written as "assistant_tool_call", provided it has the same fields.
        if constexpr (std::is_same_v<M, LlmMessage::System>) {
          out["role"] = "system";
          out["content"] = m.content;
        } else if constexpr (std::is_same_v<M, LlmMessage::User>) {
          out["role"] = "user";
          out["content"] = content_to_py(m.content);
        } else if constexpr (std::is_same_v<M, LlmMessage::Assistant>) {
          out["role"] = "assistant";
          out["content"] = m.content;
        } else if constexpr (std::is_same_v<M, LlmMessage::ToolResult>) {
          out["role"] = "tool_result";
          out["tool_call_id"] = m.tool_call_id;
          out["content"] = m.content;
        } else {
          out["role"] = "assistant_tool_call";
          out["tool_call_id"] = m.tool_call_id;
          out["name"] = m.name;
          out["args"] = utils::json_to_py(m.args);
        }
      },
      message.v);
  return out;
}

// Role and content are converted before the role is examined, so an unusable "content" fails
// first, even under an unknown role or one that does not use it.
LlmMessage message_from_py(py::handle obj, const char* arg) {
  py::dict dict = kit::to_dict(obj, arg);
  std::string role = text_entry(dict, "role");
  std::string content = text_entry(dict, "content");
  if (role == "system") return LlmMessage::system(std::move(content));
  if (role == "user") return LlmMessage::user(Content::from(content));
  if (role == "assistant") return LlmMessage::assistant(std::move(content));
  if (role == "tool_result") return LlmMessage::tool_result(text_entry(dict, "tool_call_id"), std::move(content));
  if (role == "assistant_tool_call") {
    std::string id = text_entry(dict, "tool_call_id");
    std::string name = text_entry(dict, "name");
    py::handle args = entry(dict, "args");
    // Missing "args" gives a default-constructed Value, while an explicit None is handed to
    // py_to_json.
    Value value = args ? utils::py_to_json(args) : Value();
    return LlmMessage::assistant_tool_call(std::move(id), std::move(name), std::move(value));
  }
  // A dict without "role" also ends here, since text_entry gave an empty string; its message
  // begins "Invalid role: . Expected one of".
  throw py::value_error("Invalid role: " + role +
                        ". Expected one of: system, user, assistant, assistant_tool_call, tool_result");
}

// The "name(args)\n--\n\n" docstrings are in the form from which CPython derives
// __text_signature__. pybind11's generated signatures would come before that text, so they are
// switched off for as long as `options` is in scope; it must outlive the registrations below.
void define_llm_message(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyLlmMessage>(m, "LlmMessage", "Python wrapper for LlmMessage");
  kit::static_method(cls, "system(content)\n--\n\n", {"content"}, [](const kit::Args& a) {
    return PyLlmMessage(LlmMessage::system(kit::to_str(a[0], "content")));
  });
  kit::static_method(cls, "user(content)\n--\n\n", {"content"}, [](const kit::Args& a) {
    return PyLlmMessage(LlmMessage::user(Content::from(kit::to_str(a[0], "content"))));
  });
  kit::static_method(cls, "assistant(content)\n--\n\n", {"content"}, [](const kit::Args& a) {
    return PyLlmMessage(LlmMessage::assistant(kit::to_str(a[0], "content")));
  });
  kit::static_method(cls, "from_py(obj)\n--\n\n", {"obj"},
                     [](const kit::Args& a) { return PyLlmMessage(message_from_py(a[0], "obj")); });
  kit::method(cls, "to_py($self)\n--\n\n", {}, [](PyLlmMessage& self, const kit::Args&) { return self.to_py(); });
}

}  // namespace tvko_native::agent
