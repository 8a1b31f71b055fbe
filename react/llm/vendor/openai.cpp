/*
 * Turns a generic LLM request into the OpenAI chat body. convert_request gathers messages, tools
 * and settings, build_body then sets the stream flag and has to_json write the text, and to_record
 * builds the same members as a record. The request's top_p and top_k are not carried over.
 */
#include "react/llm/vendor/openai.hpp"

#include "core/json.hpp"

namespace react::llm::vendor::openai {

using Rec = core::json::Record;

Rec OpenAiRequest::to_record() const {
  openrouter::OpenRouterRequest base{model, messages, tools, temperature, max_tokens, false};
  Rec out = base.to_record();
  // Drops the stream member that comes from the false passed to base, so an unset stream stays
  // absent.
  out.erase("stream");
  if (stream) out["stream"] = *stream;
  return out;
}

std::string OpenAiRequest::to_json() const {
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

OpenAiRequest OpenAiVendor::convert_request(std::optional<std::string> persona, const types::LlmRequest& request,
                                            const types::ReactSession& session, const types::ReactContext& context) {
  OpenAiRequest r;
  r.messages = openrouter::build_messages(persona, request, session, context);
  r.tools = openrouter::build_tools(context);
  r.model = request.model;
  r.temperature = request.temperature;
  // Without a limit in the request 12800 is sent; a given limit, even 0, is kept.
  r.max_tokens = request.max_tokens.value_or(12800);
  r.stream = false;
  return r;
}

std::string OpenAiVendor::build_body(std::optional<std::string> persona, const types::LlmRequest& request,
                                     const types::ReactSession& session, const types::ReactContext& context,
                                     bool stream) const {
  auto r = convert_request(std::move(persona), request, session, context);
  r.stream = stream;
  return r.to_json();
}

}  // namespace react::llm::vendor::openai
