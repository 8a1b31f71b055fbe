/*
 * Turns a request, its session history and its context into the JSON body of a chat-completions
 * call. build_body drives the path: convert_request gathers the system prompt, messages, tools and
 * settings into an OpenRouterRequest, and to_json then writes that record as text. Messages and
 * requests each have two outputs, a Record tree and a direct TextWriter pass, so their keys, key
 * order and rules for leaving members out must be changed together. Nothing is kept between calls.
 */
#include "react/llm/vendor/openrouter.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json.hpp"

namespace react::llm::vendor::openrouter {

using Rec = core::json::Record;
using types::Binary;
using types::BinarySource;
using types::Content;
using types::ContentPart;
using types::LlmMessage;

Value serialize_part(const ContentPart& part) {
  if (auto* t = std::get_if<ContentPart::Text>(&part.v)) {
    return Value{{"text", t->text}, {"type", "text"}};
  }
  // std::get throws when the variant holds another alternative, so a third kind of part would need
  // its own branch before this line.
  const Binary& b = std::get<ContentPart::Binary>(part.v).binary;
  std::string url;
  if (auto* u = std::get_if<BinarySource::Url>(&b.source.v)) {
    url = u->url;
  } else {
    // Inline data travels as a data URL: type image/png with data AAAA gives
    // data:image/png;base64,AAAA. The data is inserted unchanged, so it must already be base64
    // text.
    url = fmt::format("data:{};base64,{}", b.content_type, std::get<BinarySource::Base64>(b.source.v).data);
  }
  std::string_view ct = b.content_type;
  // The chosen word serves twice, as the name of the member holding the url and as the "type"
  // value. A type such as application/pdf matches neither prefix and becomes "binary".
  const char* kind = ct.starts_with("image/") ? "image_url" : ct.starts_with("audio/") ? "audio_url" : "binary";
  Value out = Value::object();
  out[kind] = Value{{"url", std::move(url)}};
  out["type"] = kind;
  return out;
}

Value serialize_content(const Content& content) {
  auto parts_json = [](const std::vector<ContentPart>& parts) {
    Value arr = Value::array();
    for (const auto& p : parts) arr.push_back(serialize_part(p));
    return arr;
  };
  if (content.is_parts()) return parts_json(content.parts());
  const std::string& text = content.text();
  // A plain text may itself hold serialised parts, so it is tried as a list and then as a single
  // part, which is wrapped in an array to give the same shape. Text that neither reader accepts
  // goes out unchanged as a JSON string.
  if (auto parts = types::read_parts(text); parts.ok()) return parts_json(parts.value());
  if (auto part = types::read_part(text); part.ok()) {
    Value arr = Value::array();
    arr.push_back(serialize_part(part.value()));
    return arr;
  }
  return Value(text);
}

// Sections keep a fixed order, and each one present ends in a newline; an empty list leaves out
// its heading too. Persona "Ann" with rules "a" and "b" gives "Persona: Ann\nYou should follow
// below rules:\na\nb\n". With nothing set the result is an empty string.
std::string build_system_prompt(const std::optional<std::string>& persona, const types::ReactContext& context) {
  std::string prompt;
  if (persona) prompt += fmt::format("Persona: {}\n", *persona);
  if (!context.skills.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < context.skills.size(); ++i) {
      if (i > 0) lines += "\n";
      lines += fmt::format("- {}: {}", context.skills[i].name, context.skills[i].description);
    }
    prompt += fmt::format("Available Skills (call load_skill to read instructions when needed):\n{}\n", lines);
  }
  if (!context.rules.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < context.rules.size(); ++i) {
      if (i > 0) lines += "\n";
      lines += context.rules[i].text;
    }
    prompt += fmt::format("You should follow below rules:\n{}\n", lines);
  }
  if (!context.instructions.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < context.instructions.size(); ++i) {
      if (i > 0) lines += "\n";
      lines += fmt::format("- {}: {}", context.instructions[i].title, context.instructions[i].text);
    }
    prompt += fmt::format("Instructions:\n{}\n", lines);
  }
  return prompt;
}

std::vector<OpenRouterMessageJson> build_messages(const std::optional<std::string>& persona,
                                                  const types::LlmRequest& request,
                                                  const types::ReactSession& session,
                                                  const types::ReactContext& context) {
  std::vector<OpenRouterMessageJson> out;
  const auto& messages = session.messages();
  out.reserve(messages.size() + 1);
  // The system message is pushed even when the prompt is empty, so the result always has at least
  // two entries or one more than the history.
  out.push_back(OpenRouterMessageJson{"system", Value(build_system_prompt(persona, context)), {}, {}});
  // request.content is read only for an empty history. Otherwise the current user turn must
  // already be among the session's messages to be sent.
  if (messages.empty()) {
    out.push_back(OpenRouterMessageJson{"user", serialize_content(request.content), {}, {}});
    return out;
  }
  for (const auto& m : messages) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, LlmMessage::System>) {
            out.push_back({"system", Value(c.content), {}, {}});
          } else if constexpr (std::is_same_v<T, LlmMessage::User>) {
            out.push_back({"user", serialize_content(c.content), {}, {}});
          } else if constexpr (std::is_same_v<T, LlmMessage::Assistant>) {
            out.push_back({"assistant", Value(c.content), {}, {}});
          } else if constexpr (std::is_same_v<T, LlmMessage::AssistantToolCall>) {
            // The wire format carries arguments as JSON text inside a string, not as a nested
            // object. Arguments that are not an object, such as null, become "{}" so the text
            // still reads as an object.
            std::string args = c.args.is_object() ? core::json::to_string(c.args) : std::string("{}");
            std::vector<ToolCallJson> calls;
            calls.push_back(ToolCallJson{c.tool_call_id, "function", {c.name, std::move(args)}});
            // Content stays unset here, so the writers leave the key out instead of sending null.
            // Each stored call becomes its own assistant message with a one-element call list.
            out.push_back({"assistant", std::nullopt, c.tool_call_id, std::move(calls)});
          } else {
            // This branch takes whatever alternative is left, so a new message kind with the same
            // two fields would compile and be sent as a tool result.
            out.push_back({"tool", Value(c.content), c.tool_call_id, {}});
          }
        },
        m.v);
  }
  return out;
}

std::optional<std::vector<Value>> build_tools(const types::ReactContext& context) {
  // Returning nullopt instead of an empty list makes the writers drop the "tools" key altogether.
  if (context.tools.empty()) return std::nullopt;
  std::vector<Value> tools;
  tools.reserve(context.tools.size());
  for (const auto& t : context.tools) {
    Value fn = Value::object();
    fn["name"] = t.name;
    fn["description"] = t.description;
    fn["parameters"] = t.parameters;
    tools.push_back(Value{{"function", std::move(fn)}, {"type", "function"}});
  }
  return tools;
}

namespace {
// The shortest text that reads back as the same float, read as a double.
double float_as_double(float f) {
  // Widening 0.1f directly would print as 0.10000000149011612. Formatting it as a float gives
  // "0.1", which then parses to the double that prints as 0.1.
  std::string text = fmt::format("{}", f);
  // from_chars leaves its target untouched on failure, so the plainly widened value is the
  // fallback.
  double d = f;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}
}  // namespace

Rec float_json(float f) {
  // JSON has no number for NaN or infinity. write_float makes the same choice, which keeps the
  // tree and the direct text alike.
  if (!std::isfinite(f)) return nullptr;
  return float_as_double(f);
}

void write_float(core::json::TextWriter& w, float f) {
  if (!std::isfinite(f)) {
    w.null();
  } else {
    w.f64(float_as_double(f));
  }
}

namespace {
Rec value_rec(const Value& v) { return Rec(v); }
}  // namespace

Rec OpenRouterMessageJson::to_record() const {
  Rec out = Rec::object();
  out["role"] = role;
  if (content) out["content"] = value_rec(*content);
  if (tool_call_id) out["tool_call_id"] = *tool_call_id;
  if (tool_calls) {
    Rec calls = Rec::array();
    for (const auto& c : *tool_calls) {
      Rec call = Rec::object();
      call["id"] = c.id;
      call["type"] = c.type;
      Rec fn = Rec::object();
      fn["name"] = c.function.name;
      fn["arguments"] = c.function.arguments;
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

// Members must be written in the order to_record() inserts them, with the same ones skipped when
// unset.
void OpenRouterMessageJson::write(core::json::TextWriter& w) const {
  w.begin_object();
  w.key("role");
  w.string(role);
  if (content) {
    w.key("content");
    w.value(*content);
  }
  if (tool_call_id) {
    w.key("tool_call_id");
    w.string(*tool_call_id);
  }
  if (tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& c : *tool_calls) {
      w.begin_object();
      w.key("id");
      w.string(c.id);
      w.key("type");
      w.string(c.type);
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(c.function.name);
      w.key("arguments");
      w.string(c.function.arguments);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Adds members to an object the caller has already opened and must close itself; no braces for it
// are written here.
void write_messages_and_tools(core::json::TextWriter& w, const std::vector<OpenRouterMessageJson>& messages,
                              const std::optional<std::vector<Value>>& tools) {
  w.key("messages");
  w.begin_array();
  for (const auto& m : messages) m.write(w);
  w.end_array();
  if (tools) {
    w.key("tools");
    w.begin_array();
    for (const auto& t : *tools) w.value(t);
    w.end_array();
  }
}

namespace {
Rec messages_rec(const std::vector<OpenRouterMessageJson>& messages) {
  Rec arr = Rec::array();
  for (const auto& m : messages) arr.push_back(m.to_record());
  return arr;
}
Rec tools_rec(const std::vector<Value>& tools) {
  Rec arr = Rec::array();
  for (const auto& t : tools) arr.push_back(value_rec(t));
  return arr;
}
}  // namespace

Rec OpenRouterRequest::to_record() const {
  Rec out = Rec::object();
  out["model"] = model;
  out["messages"] = messages_rec(messages);
  if (tools) out["tools"] = tools_rec(*tools);
  // An unset temperature leaves the key out, while one that is set but not finite keeps the key
  // with a null value.
  if (temperature) out["temperature"] = float_json(*temperature);
  if (max_tokens) out["max_tokens"] = *max_tokens;
  out["stream"] = stream;
  return out;
}

std::string OpenRouterRequest::to_json() const {
  std::string out;
  core::json::TextWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(model);
  write_messages_and_tools(w, messages, tools);
  if (temperature) {
    w.key("temperature");
    write_float(w, *temperature);
  }
  if (max_tokens) {
    w.key("max_tokens");
    w.u64(*max_tokens);
  }
  w.key("stream");
  w.boolean(stream);
  w.end_object();
  return out;
}

OpenRouterRequest OpenRouterVendor::convert_request(std::optional<std::string> persona,
                                                    const types::LlmRequest& request,
                                                    const types::ReactSession& session,
                                                    const types::ReactContext& context) {
  OpenRouterRequest r;
  r.messages = build_messages(persona, request, session, context);
  r.tools = build_tools(context);
  r.model = request.model;
  r.temperature = request.temperature;
  // The fallback means a converted request always carries a token limit, so "max_tokens" is always
  // written for it.
  r.max_tokens = request.max_tokens.value_or(12800);
  r.stream = false;
  return r;
}

std::string OpenRouterVendor::build_body(std::optional<std::string> persona, const types::LlmRequest& request,
                                         const types::ReactSession& session, const types::ReactContext& context,
                                         bool stream) const {
  auto r = convert_request(std::move(persona), request, session, context);
  // convert_request always sets stream to false, so the caller's choice has to be applied before
  // the text is made.
  r.stream = stream;
  return r.to_json();
}

}  // namespace react::llm::vendor::openrouter
