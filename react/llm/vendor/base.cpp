/*
 * Posts a chat request to an OpenAI-compatible endpoint and returns either one parsed reply or a
 * channel of tokens. Both calls fill in the default model, get the JSON body from the derived
 * class through build_body, and share the header and key-masking helpers. The streaming call hands
 * back the receiver once the status is a success, while a detached reader turns bytes into text,
 * events, chunks and then tokens. Failures before that point are returned as the call's result;
 * later ones arrive as the last item in the channel.
 */
#include "react/llm/vendor/base.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/json.hpp"
#include "react/llm/vendor/openaicompatible.hpp"
#include "react/resilience/duration_text.hpp"
#include "react/utils.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace react::llm::vendor {

using client::LlmError;
using client::LlmResponse;
using client::StreamItem;
using client::StreamToken;
using client::TokenStream;
namespace oac = openaicompatible;
using Clock = std::chrono::steady_clock;

namespace {

// False when no log backend is installed. Callers test it before formatting bodies and timings, so
// that work is skipped while Info is off.
bool info_admitted(std::string_view target) {
  auto* b = core::log::backend();
  return b != nullptr && b->enabled(core::log::Level::Info, target);
}

std::string elapsed(Clock::time_point since) {
  auto d = Clock::now() - since;
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  return react::resilience::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Keeps the API key out of error texts (a server may echo it back).
std::string redact(std::string text, const std::string& key) {
  // An empty key would match at every position and the loop would insert the marker forever; the
  // length floor rules that out and also keeps very short keys from matching ordinary words.
  if (key.size() < 8) return text;
  for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p)) {
    text.replace(p, key.size(), "[REDACTED]");
    // Steps over the 10 characters of the marker: a key found at offset 5 resumes the search at
    // 15. Without the step, a key such as "REDACTED" would be found again inside its own
    // replacement.
    p += 10;
  }
  return text;
}

http::Headers make_headers(const std::string& key, bool stream) {
  http::Headers h;
  h.emplace_back("authorization", "Bearer " + key);
  h.emplace_back("Content-Type", "application/json");
  if (stream) h.emplace_back("Accept", "text/event-stream");
  return h;
}

}  // namespace

// Endpoint is filled by position as model, base_url, api_key, which differs from the parameter
// order. All three are strings, so a swap would still compile.
VendorBase::VendorBase(std::string base_url, std::string model, std::string api_key)
    : endpoint_(std::make_shared<const Endpoint>(Endpoint{std::move(model), std::move(base_url), std::move(api_key)})),
      client_(http::Client::create()) {}

// The session and context are references and are used only by build_body, ahead of the first
// co_await in this body; persona and request are taken by value and live in the coroutine frame.
core::rt::Task<core::Result<LlmResponse, LlmError>> VendorBase::complete(std::optional<std::string> persona,
                                                                          client::LlmRequest request,
                                                                          const client::ReactSession& session,
                                                                          const client::ReactContext& context) {
  // These handles keep the HTTP client and the endpoint alive across suspensions, and api_key
  // refers into the endpoint. Past build_body no member of this object is touched, so keep later
  // steps on the locals.
  auto http_client = client_;
  auto endpoint = endpoint_;
  const std::string& api_key = endpoint->api_key;
  const std::string_view target = log_target();

  if (request.model.empty()) request.model = endpoint->model;
  const auto t0 = Clock::now();
  std::string body = build_body(std::move(persona), request, session, context, false);
  const bool logging = info_admitted(target);
  if (logging) TVKO_INFO(target, "[TIMING] convert_request: {}", elapsed(t0));
  std::string url = endpoint->base_url + "/chat/completions";
  // Has to come before the post below, which moves the body away.
  if (logging) TVKO_INFO(target, "Req: {}", body);

  const auto t1 = Clock::now();
  http::Headers headers = make_headers(api_key, false);
  auto posting = http_client->post(std::move(url), std::move(headers), std::move(body));
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return core::Err{LlmError::Http(redact(sent.error().display(), api_key))};
  http::Response response = std::move(sent).value();
  if (logging) TVKO_INFO(target, "[TIMING] HTTP send+wait: {}", elapsed(t1));

  if (!response.is_success()) {
    std::string status = response.status_text();
    std::string text = co_await response.text();
    co_return core::Err{LlmError::Http("HTTP " + redact(status + ": " + text, api_key))};
  }

  const auto t2 = Clock::now();
  auto bytes = co_await response.bytes();
  // A body that fails while being read counts as Parse, whereas a failed send or a bad status
  // counts as Http.
  if (!bytes.ok()) co_return core::Err{LlmError::Parse(redact(bytes.error().display(), api_key))};
  auto parsed = oac::read_response(bytes.value());
  if (!parsed.ok()) {
    // A body that is the service's error object, sent with a success status.
    if (auto text = oac::service_error_text(bytes.value())) {
      co_return core::Err{LlmError::Parse(redact(std::move(*text), api_key))};
    }
    // The parser's own message is dropped; the caller gets the fixed text of a Decode error with
    // no detail.
    co_return core::Err{LlmError::Parse(http::HttpError{http::HttpError::Kind::Decode, {}}.display())};
  }
  if (logging) {
    TVKO_INFO(target, "[TIMING] response.json(): {}", elapsed(t2));
    TVKO_INFO(target, "[TIMING] complete total: {}", elapsed(t0));
  }
  LlmResponse reply = LlmResponse::OpenAI(std::move(parsed).value());
  // Serializing the reply serves the log alone: if it fails, a placeholder is logged and the
  // caller still gets the reply.
  if (logging) {
    auto rec = oac::to_record(reply.openai);
    if (rec.ok()) {
      core::json::Record wrapped = core::json::Record::object();
      wrapped["OpenAI"] = std::move(rec).value();
      TVKO_INFO(target, "Resp: {}", core::json::to_string(wrapped));
    } else {
      TVKO_INFO(target, "Resp: {}", "Failed to serialize response");
    }
  }
  co_return reply;
}

// Returns before the body has been read. Send and status failures are reported as Other here, not
// as Http as in complete.
core::rt::Task<core::Result<TokenStream, LlmError>> VendorBase::stream_complete(std::optional<std::string> persona,
                                                                                client::LlmRequest request,
                                                                                const client::ReactSession& session,
                                                                                const client::ReactContext& context) {
  auto http_client = client_;
  auto endpoint = endpoint_;
  const std::string& api_key = endpoint->api_key;
  const std::string_view target = log_target();

  if (request.model.empty()) request.model = endpoint->model;
  std::string body = build_body(std::move(persona), request, session, context, true);
  std::string url = endpoint->base_url + "/chat/completions";
  if (logs_stream_request() && info_admitted(target)) TVKO_INFO(target, "Req: {}", body);

  http::Headers headers = make_headers(api_key, true);
  auto posting = http_client->post(std::move(url), std::move(headers), std::move(body));
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return core::Err{LlmError::Other("Request failed: " + redact(sent.error().display(), api_key))};
  http::Response response = std::move(sent).value();
  if (!response.is_success()) {
    std::string status = response.status_text();
    std::string text = co_await response.text();
    co_return core::Err{LlmError::Other("HTTP " + redact(status + ": " + text, api_key))};
  }
  // The reader task takes over the response and the sending end, and receives nothing that points
  // into this object.
  auto [tx, rx] = core::rt::channel<StreamItem>(client::kStreamCapacity);
  core::rt::spawn_detached(stream_reader_task(std::move(response), std::move(tx)));
  co_return std::move(rx);
}

// ---- stream reader -------------------------------------------------------------------

namespace {

StreamToken tool_token(oac::CompletedToolCall call) {
  return StreamToken::tool_call(std::move(call.id), std::move(call.name), std::move(call.args));
}

// Bytes of a chunk that a run keeps: answer text and tool-call arguments.
std::size_t kept_bytes(const oac::ChatCompletionChunk& chunk) {
  // Reasoning text, ids and names are not counted. A chunk with content "Hi" and arguments {"a":1}
  // gives 2 + 7 = 9.
  std::size_t n = 0;
  for (const auto& choice : chunk.choices) {
    const auto& d = choice.delta;
    if (d.content) n += d.content->size();
    if (d.tool_calls) {
      for (const auto& tc : *d.tool_calls) {
        if (tc.function && tc.function->arguments) n += tc.function->arguments->size();
      }
    }
    if (d.function_call && d.function_call->arguments) n += d.function_call->arguments->size();
  }
  return n;
}

// Turns one chunk into tokens, in order.
void chunk_tokens(oac::ChatCompletionChunk& chunk, oac::StreamToolCallAccumulator& acc,
                  std::vector<StreamToken>& out) {
  // Within a choice the order is reasoning, text, tool calls, then function call. Strings are
  // moved out, so the chunk is spent afterwards.
  for (auto& choice : chunk.choices) {
    auto& d = choice.delta;
    if (d.reasoning_content && !d.reasoning_content->empty()) {
      out.push_back(StreamToken::thinking(std::move(*d.reasoning_content)));
    }
    if (d.content && !d.content->empty()) out.push_back(StreamToken::text(std::move(*d.content)));
    if (d.tool_calls) {
      for (auto& tc : *d.tool_calls) {
        std::optional<std::string> name;
        std::string fragment;
        if (tc.function) {
          name = std::move(tc.function->name);
          if (tc.function->arguments) fragment = std::move(*tc.function->arguments);
        }
        // A delta without an index goes to slot 0. A returned call is complete and is emitted at
        // once; otherwise the accumulator holds the pieces.
        auto done = acc.push_delta(tc.index.value_or(0), std::move(tc.id), std::move(name), fragment);
        if (done) out.push_back(tool_token(std::move(*done)));
      }
    }
    // Releases the calls still pending when the model stops for tools. The drain in finish covers
    // replies that end without this reason.
    if (choice.finish_reason && *choice.finish_reason == "tool_calls") {
      for (auto& call : acc.drain()) out.push_back(tool_token(std::move(call)));
    }
    if (d.function_call) {
      // Arguments that are missing or do not parse become JSON null, and the call gets a freshly
      // generated id.
      core::json::Value args = nullptr;
      if (d.function_call->arguments) {
        auto parsed = oac::read_json_value(*d.function_call->arguments);
        if (parsed) args = std::move(*parsed);
      }
      out.push_back(StreamToken::tool_call(core::uuid::v4(), d.function_call->name.value_or(std::string()),
                                           std::move(args)));
    }
  }
  if (chunk.usage) out.push_back(StreamToken::usage(std::move(*chunk.usage)));
}

// Reads the body into the channel. Returns the text of the failure that ended
// it (sent by the caller as a stream error), or nothing when it ended well or
// nobody listens any more.
core::rt::Task<std::optional<std::string>> read_stream(http::Response& response, core::rt::Sender<StreamItem>& tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The decoder, extractor and accumulator live as long as the whole reply because a network piece
  // may end in the middle of a character, an event or a tool call.
  oac::OpenAIExtractor extractor;
  oac::StreamToolCallAccumulator acc;
  core::utf8::Decoder decoder;
  std::vector<StreamToken> tokens;
  std::size_t kept = 0;  // what the run keeps of this reply, against the body limit
  bool any_chunk = false;
  // Set by take and acted on by the loop only after a flush, so tokens decoded ahead of the
  // failure still reach the reader.
  std::optional<std::string> fault;

  // Sends the tokens gathered so far; false once the receiver is gone.
  auto flush = [&]() -> core::rt::Task<bool> {
    for (auto& t : tokens) {
      auto sending = tx.send(StreamItem(std::move(t)));
      if (!co_await std::move(sending)) {
        tokens.clear();
        co_return false;
      }
    }
    tokens.clear();
    co_return true;
  };
  auto take = [&](std::string_view text) {
    auto chunks = extractor.push(text);
    if (chunks) {
      any_chunk = true;
      for (auto& c : *chunks) {
        // Must run before chunk_tokens, which moves the counted strings out.
        kept += kept_bytes(c);
        // Reaching the limit exactly is allowed. The chunk that exceeds it yields no tokens, but
        // those from earlier chunks stay queued.
        if (kept > http::kMaxBodyBytes) {
          fault = http::body_limit_text(http::kMaxBodyBytes);
          return;
        }
        chunk_tokens(c, acc, tokens);
      }
    }
    if (extractor.fault()) fault = *extractor.fault();
  };
  // The end of the reply: a cut-off event, or a body that held no chunk at
  // all, is a failure; otherwise the pending calls and Done.
  auto finish = [&]() -> core::rt::Task<std::optional<std::string>> {
    if (extractor.inside_event()) co_return std::string("error decoding response body: the reply ended inside an event");
    for (auto& call : acc.drain()) tokens.push_back(tool_token(std::move(call)));
    tokens.push_back(StreamToken::done());
    // The result is ignored because the stream is over whether or not the receiver is still there.
    co_await flush();
    co_return std::nullopt;
  };

  for (;;) {
    // A receiver that goes away while the server is silent ends the transfer.
    auto reading = response.chunk();
    auto gone = tx.closed();
    auto raced = co_await (std::move(reading) || std::move(gone));
    // Index 0 is the body read and index 1 the closed receiver.
    if (raced.index() == 1) co_return std::nullopt;
    auto piece = std::move(std::get<0>(raced));
    if (!piece.ok()) {
      if (!co_await flush()) co_return std::nullopt;
      co_return piece.error().display();
    }
    if (!piece.value()) {
      // An empty optional marks the end of the body. Text the decoder still held goes through take
      // like any other piece, so it can add tokens or a fault.
      std::string tail = decoder.finish();
      if (!tail.empty()) take(tail);
      if (!co_await flush()) co_return std::nullopt;
      if (fault) co_return fault;
      // A reply cut off inside its first event is left to finish, which reports that more exact
      // failure.
      if (!any_chunk && !extractor.inside_event()) {
        co_return std::string("error decoding response body: the reply held no event");
      }
      co_return co_await finish();
    }
    std::string text = decoder.push(*piece.value());
    take(text);
    if (!tokens.empty() && !co_await flush()) co_return std::nullopt;  // nobody listens: stop reading
    if (fault) co_return fault;
    // Checked after the flush, so content arriving in the same piece as the done signal is
    // delivered before Done.
    if (oac::sse_has_done_signal(text)) co_return co_await finish();
    // Catches a receiver that left while this piece produced no tokens, when no send could have
    // revealed it.
    if (tx.is_closed()) co_return std::nullopt;
  }
}

}  // namespace

core::rt::Task<void> stream_reader_task(http::Response response, core::rt::Sender<StreamItem> tx) {
  // C++ forbids co_await inside a catch handler, so the text is stored here and sent once the
  // handlers are left.
  std::optional<std::string> failure;
  try {
    auto reading = read_stream(response, tx);
    failure = co_await std::move(reading);
  } catch (...) {
    // Whatever goes wrong in here reaches the reader as an error, not as a
    // quiet end of the stream.
    auto e = std::current_exception();
    // Cancellation is passed on as it is and never turned into a stream error.
    if (core::rt::is_cancellation(e)) throw;
    try {
      throw;
    } catch (const std::exception& x) {
      failure = x.what();
    } catch (...) {
      failure = "unknown failure";
    }
  }
  // No failure means that Done was queued for sending or that nobody listens any more.
  if (!failure) co_return;
  // Ends the transfer first, since the send below may suspend. A body without events then reads
  // "Stream error: error decoding response body: the reply held no event".
  response.abort();
  auto sending = tx.send(StreamItem(core::Err{LlmError::Other("Stream error: " + *failure)}));
  co_await std::move(sending);
}

}  // namespace react::llm::vendor
