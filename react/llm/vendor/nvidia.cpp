/*
 * Turns a generic LLM request into the chat body of the NVIDIA vendor. build_body calls
 * convert_request, sets the stream flag the caller asked for and returns the text from to_json;
 * to_record gives the same members as a JSON record. Settings that are unset are left out of both
 * forms, so a member added to one has to be added to the other to keep them alike.
 */
#include "react/llm/vendor/nvidia.hpp"

#include "core/json.hpp"

namespace react::llm::vendor::nvidia {

using Rec = core::json::Record;

Rec NvidiaRequest::to_record() const {
  Rec out = Rec::object();
  out["model"] = model;
  // The base request serves only to convert messages and tools: its other settings stay unset, and
  // just those two members are moved out of its record.
  openrouter::OpenRouterRequest base{model, messages, tools, std::nullopt, std::nullopt, false};
  Rec b = base.to_record();
  out["messages"] = std::move(b["messages"]);
  if (b.contains("tools")) out["tools"] = std::move(b["tools"]);
  if (temperature) out["temperature"] = openrouter::float_json(*temperature);
  if (top_p) out["top_p"] = openrouter::float_json(*top_p);
  if (top_k) out["top_k"] = *top_k;
  if (max_tokens) out["max_tokens"] = *max_tokens;
  if (stream) out["stream"] = *stream;
  return out;
}

std::string NvidiaRequest::to_json() const {
  std::string out;
  core::json::TextWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(model);
  openrouter::write_messages_and_tools(w, messages, tools);
  if (temperature) {
    w.key("temperature");
    openrouter::write_float(w, *temperature);
  }
  if (top_p) {
    w.key("top_p");
    openrouter::write_float(w, *top_p);
  }
  if (top_k) {
    w.key("top_k");
    w.u64(*top_k);
  }
  if (max_tokens) {
    w.key("max_tokens");
    w.u64(*max_tokens);
  }
  if (stream) {
    w.key("stream");
    w.boolean(*stream);
  }
  w.end_object();
  return out;
}

NvidiaRequest NvidiaVendor::convert_request(std::optional<std::string> persona, const types::LlmRequest& request,
                                            const types::ReactSession& session, const types::ReactContext& context) {
  NvidiaRequest r;
  r.messages = openrouter::build_messages(persona, request, session, context);
  r.tools = openrouter::build_tools(context);
  r.model = request.model;
  r.temperature = request.temperature;
  r.top_p = request.top_p;
  r.top_k = request.top_k;
  // The only setting here with a fallback: an unset max_tokens becomes 12800, while 500 stays 500.
  r.max_tokens = request.max_tokens.value_or(12800);
  r.stream = false;
  return r;
}

std::string NvidiaVendor::build_body(std::optional<std::string> persona, const types::LlmRequest& request,
                                     const types::ReactSession& session, const types::ReactContext& context,
                                     bool stream) const {
  auto r = convert_request(std::move(persona), request, session, context);
  // Replaces the false set by convert_request, so the body states stream explicitly in both modes.
  r.stream = stream;
  return r.to_json();
}

}  // namespace react::llm::vendor::nvidia
