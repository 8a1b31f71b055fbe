// Streaming throughput: events per second through the whole LLM stream
// pipeline (HTTP client, chunk extraction, JSON reading, tokens through the
// bounded channel) against libcurl alone reading the same body.
#include <curl/curl.h>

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

// The whole reply: one chunked-encoding chunk per event, written at once.
fixtures::Script body_script() {
  std::string all = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  char hex[32];
  for (int i = 0; i < kEvents; ++i) {
    std::string e = event(i);
    std::snprintf(hex, sizeof hex, "%zx\r\n", e.size());
    all += hex + e + "\r\n";
  }
  std::string done = "data: [DONE]\n\n";
  std::snprintf(hex, sizeof hex, "%zx\r\n", done.size());
  all += hex + done + "\r\n0\r\n\r\n";
  return {fixtures::Step{fixtures::Step::Kind::Send, all, 0}};
}

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

double raw_curl(const std::string& url, std::size_t& bytes) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  auto t0 = Clock::now();
  curl_easy_perform(h);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  curl_easy_cleanup(h);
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

}  // namespace

int main() {
  fixtures::ChatServer server;
  server.always(body_script());
  const std::string url = server.base_url() + "/v1/chat/completions";
  vendor::openai::OpenAiClient client(server.base_url() + "/v1", "m", "key");

  // Warm up both paths once.
  std::size_t bytes = 0;
  raw_curl(url, bytes);
  core::rt::block_on(pipeline(client));

  double best_raw = 1e9, best_pipe = 1e9;
  std::size_t tokens = 0;
  for (int round = 0; round < 5; ++round) {
    bytes = 0;
    best_raw = std::min(best_raw, raw_curl(url, bytes));
    auto t0 = Clock::now();
    auto n = core::rt::block_on(pipeline(client));
    best_pipe = std::min(best_pipe, std::chrono::duration<double>(Clock::now() - t0).count());
    tokens = n.value_or(0);
  }
  std::printf("body: %zu bytes, %d events; pipeline delivered %zu text tokens\n", bytes, kEvents, tokens);
  std::printf("libcurl alone:  %10.0f events/s  (%.1f ms)\n", kEvents / best_raw, best_raw * 1e3);
  std::printf("full pipeline:  %10.0f events/s  (%.1f ms)\n", kEvents / best_pipe, best_pipe * 1e3);
  std::printf("ratio pipeline/raw time: %.2fx (target: within 1.5x)\n", best_pipe / best_raw);
  return tokens == static_cast<std::size_t>(kEvents) ? 0 : 1;
}
