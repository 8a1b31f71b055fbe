// Streaming throughput: time per event through the whole LLM stream pipeline
// (HTTP client, chunk extraction, JSON reading, tokens through the bounded
// channel) against one thread running libcurl with an event split and the
// nlohmann reader; libcurl alone reading the same body is the floor line.
// Then tool-call arguments: 1 MB of them in 10-byte fragments against the
// same bytes streamed as answer text.
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/runtime.hpp"
#include "fixtures/chat_server.hpp"
#include "react/llm/vendor/openai.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace react::llm;

constexpr int kEvents = 100000;

std::string event(int i) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
         "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t" +
         std::to_string(i % 10) + "\"}}]}\n\n";
}

// One chunked-encoding chunk per "data:" event, written at once.
fixtures::Script events_script(const std::vector<std::string>& events) {
  std::string all = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  char hex[32];
  for (const auto& e : events) {
    std::snprintf(hex, sizeof hex, "%zx\r\n", e.size());
    all += hex + e + "\r\n";
  }
  std::string done = "data: [DONE]\n\n";
  std::snprintf(hex, sizeof hex, "%zx\r\n", done.size());
  all += hex + done + "\r\n0\r\n\r\n";
  return {fixtures::Step{fixtures::Step::Kind::Send, all, 0}};
}

// The whole reply: one chunked-encoding chunk per event, written at once.
fixtures::Script body_script() {
  std::vector<std::string> events;
  for (int i = 0; i < kEvents; ++i) events.push_back(event(i));
  return events_script(events);
}

constexpr std::size_t kArgumentBytes = 1000000;
constexpr std::size_t kFragment = 10;

// 1 MB of tool-call arguments in 10-byte fragments, or the same fragments as
// answer text (the same bytes, the same number of events).
std::vector<std::string> fragment_events(bool as_arguments) {
  std::string args = "{\"k\":\"" + std::string(kArgumentBytes - 8, 'a') + "\"}";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); i += kFragment) {
    std::string piece = nlohmann::json(args.substr(i, kFragment)).dump();  // as a JSON string
    std::string delta;
    if (!as_arguments) {
      delta = "{\"content\":" + piece + "}";
    } else if (i == 0) {
      delta = "{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"t\","
              "\"arguments\":" + piece + "}}]}";
    } else {
      delta = "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":" + piece + "}}]}";
    }
    out.push_back("data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
                  "\"choices\":[{\"index\":0,\"delta\":" + delta + "}]}\n\n");
  }
  return out;
}

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

// Seconds for one POST to `url` with `write` taking the body.
double timed_curl(const std::string& url, curl_write_callback write, void* user) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
  auto t0 = Clock::now();
  curl_easy_perform(h);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  curl_easy_cleanup(h);
  return s;
}

double raw_curl(const std::string& url, std::size_t& bytes) { return timed_curl(url, count_bytes, &bytes); }

// The reference: one thread, libcurl, split at blank lines, each "data:" line
// read by nlohmann, the delta's text counted.
struct SseCount {
  std::string buf;
  std::size_t texts = 0;
};

size_t sse_split(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<SseCount*>(user);
  st->buf.append(data, size * n);
  std::size_t start = 0;
  for (;;) {
    const auto end = st->buf.find("\n\n", start);
    if (end == std::string::npos) break;
    std::string_view ev(st->buf.data() + start, end - start);
    start = end + 2;
    if (ev.rfind("data: ", 0) != 0) continue;
    ev.remove_prefix(6);
    if (ev == "[DONE]") continue;
    auto j = nlohmann::json::parse(ev, nullptr, false);
    if (j.is_discarded()) continue;
    const auto& content = j["choices"][0]["delta"]["content"];
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) ++st->texts;
  }
  st->buf.erase(0, start);
  return size * n;
}

double curl_nlohmann(const std::string& url, std::size_t& texts) {
  SseCount st;
  double s = timed_curl(url, sse_split, &st);
  texts = st.texts;
  return s;
}

core::rt::Task<std::optional<std::size_t>> pipeline(client::LlmClient& c) {
  types::MessageList session;
  types::ReactContext ctx;
  types::LlmRequest req;
  req.content = types::Content("hi");
  auto rx = co_await c.stream_complete(std::nullopt, req, session, ctx);
  if (!rx.ok()) co_return std::nullopt;
  auto stream = std::move(rx).value();
  std::size_t texts = 0;
  while (auto item = co_await stream.recv()) {
    if (item->ok() && item->value().is<client::StreamToken::Text>()) ++texts;
  }
  co_return texts;
}

// Items of one streamed reply (tokens other than Done).
core::rt::Task<std::size_t> count_items(client::LlmClient& c) {
  types::MessageList session;
  types::ReactContext ctx;
  types::LlmRequest req;
  req.content = types::Content("hi");
  auto rx = co_await c.stream_complete(std::nullopt, req, session, ctx);
  if (!rx.ok()) co_return 0;
  auto stream = std::move(rx).value();
  std::size_t n = 0;
  while (auto item = co_await stream.recv()) {
    if (item->ok() && !item->value().is<client::StreamToken::Done>()) ++n;
  }
  co_return n;
}

// Best seconds of a few streamed replies (the first warms up), and the items of the last.
double best_stream(client::LlmClient& c, std::size_t& items) {
  double best = 1e9;
  for (int round = 0; round < 4; ++round) {
    auto t0 = Clock::now();
    items = core::rt::block_on(count_items(c));
    if (round > 0) best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Tool-call arguments in small fragments against the same bytes as text.
bool fragments_section() {
  fixtures::ChatServer text_server, args_server;
  text_server.always(events_script(fragment_events(false)));
  args_server.always(events_script(fragment_events(true)));
  vendor::openai::OpenAiClient text_client(text_server.base_url() + "/v1", "m", "key");
  vendor::openai::OpenAiClient args_client(args_server.base_url() + "/v1", "m", "key");
  std::size_t text_items = 0, call_items = 0;
  const double text_s = best_stream(text_client, text_items);
  const double args_s = best_stream(args_client, call_items);
  const double ratio = args_s / text_s;
  std::printf("\n%zu bytes in %zu-byte fragments: as text %.1f ms (%zu tokens), as tool-call arguments %.1f ms "
              "(%zu call)\n",
              kArgumentBytes, kFragment, text_s * 1e3, text_items, args_s * 1e3, call_items);
  std::printf("arguments / text: %.2fx (target <= 1.50: %s)\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
  return call_items == 1;
}

}  // namespace

int main() {
  fixtures::ChatServer server;
  server.always(body_script());
  const std::string url = server.base_url() + "/v1/chat/completions";
  vendor::openai::OpenAiClient client(server.base_url() + "/v1", "m", "key");

  // Warm up every path once.
  std::size_t bytes = 0, ref_texts = 0;
  raw_curl(url, bytes);
  curl_nlohmann(url, ref_texts);
  core::rt::block_on(pipeline(client));

  double best_raw = 1e9, best_ref = 1e9, best_pipe = 1e9;
  std::size_t tokens = 0;
  for (int round = 0; round < 5; ++round) {
    bytes = 0;
    best_raw = std::min(best_raw, raw_curl(url, bytes));
    best_ref = std::min(best_ref, curl_nlohmann(url, ref_texts));
    auto t0 = Clock::now();
    auto n = core::rt::block_on(pipeline(client));
    best_pipe = std::min(best_pipe, std::chrono::duration<double>(Clock::now() - t0).count());
    tokens = n.value_or(0);
  }
  auto us = [](double s) { return s / kEvents * 1e6; };
  std::printf("body: %zu bytes, %d events; pipeline delivered %zu text tokens, reference %zu\n", bytes, kEvents,
              tokens, ref_texts);
  std::printf("libcurl alone (floor):             %6.3f us/event\n", us(best_raw));
  std::printf("libcurl + split + nlohmann, 1 thread: %6.3f us/event\n", us(best_ref));
  std::printf("full pipeline:                     %6.3f us/event\n", us(best_pipe));
  std::printf("pipeline / reference: %.2fx (target <= 1.00: %s); pipeline / floor: %.2fx\n", best_pipe / best_ref,
              best_pipe <= best_ref ? "met" : "NOT met", best_pipe / best_raw);
  const bool fragments_ok = fragments_section();
  return tokens == static_cast<std::size_t>(kEvents) && fragments_ok ? 0 : 1;
}
