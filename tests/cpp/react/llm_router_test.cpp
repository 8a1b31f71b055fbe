// The vendor router: prefix split and vendor choice.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "cpp/task_run.hpp"
#include "react/llm/vendor/router.hpp"

namespace {

using namespace react::llm;
using namespace react::llm::types;
using client::LlmResponse;
using client::TokenStream;
using vendor::router::LlmRouter;
using vendor::router::split_model;

// Records the model each call reached it with.
struct FakeVendor : client::LlmClient {
  // The vendor keeps only a pointer to the list, so the list must outlive it. The routing test
  // declares the list before its routers, which are therefore destroyed first.
  explicit FakeVendor(std::string name, std::vector<std::string>* seen) : name_(std::move(name)), seen_(seen) {}
  core::rt::Task<core::Result<LlmResponse, LlmError>> complete(std::optional<std::string>, LlmRequest request,
                                                               const ReactSession&, const ReactContext&) override {
    // Stores the model as it arrives here, after the router has cut any prefix, so the log shows
    // both the vendor chosen and the text it was sent.
    seen_->push_back(name_ + ":" + request.model);
    co_return LlmResponse{};
  }
  core::rt::Task<core::Result<TokenStream, LlmError>> stream_complete(std::optional<std::string>, LlmRequest request,
                                                                      const ReactSession&,
                                                                      const ReactContext&) override {
    seen_->push_back(name_ + ":" + request.model);
    auto [tx, rx] = core::rt::channel<client::StreamItem>(client::kStreamCapacity);
    // The item is queued before the receiver is handed back. The sender goes away when the
    // coroutine ends, so a reader gets one item and then the end of the stream.
    tx.try_send(client::StreamItem(client::StreamToken::done()));
    co_return std::move(rx);
  }
  bool supports_streaming() const override { return true; }
  std::string_view provider_name() const override { return name_; }
  std::string name_;
  std::vector<std::string>* seen_;
};

TEST(LlmRouter, SplitModelTable) {
  struct Case {
    std::string model;
    std::optional<std::string> key;
    std::string part;
  };
  // Only the first slash splits, so the rest may hold more of them, as in
  // "meta-llama/llama-3-70b". When the key is unknown, differs in case or has nothing after its
  // slash, no key is returned and the part is the whole input.
  const std::vector<Case> cases = {
      {"openrouter/meta-llama/llama-3-70b", "openrouter", "meta-llama/llama-3-70b"},
      {"openai/gpt-4o", "openai", "gpt-4o"},
      {"nvidia/x", "nvidia", "x"},
      {"gpt-4", std::nullopt, "gpt-4"},
      {"/gpt-4", std::nullopt, "/gpt-4"},
      {"openai/", std::nullopt, "openai/"},
      {"", std::nullopt, ""},
      // only the known vendor keys are taken off
      {"meta-llama/llama-3-70b", std::nullopt, "meta-llama/llama-3-70b"},
      {"Qwen/Qwen2.5-7B-Instruct", std::nullopt, "Qwen/Qwen2.5-7B-Instruct"},
      {"NVIDIA/x", std::nullopt, "NVIDIA/x"},
      {"openaix/y", std::nullopt, "openaix/y"},
  };
  for (const auto& c : cases) {
    auto [key, part] = split_model(c.model);
    EXPECT_EQ(key ? std::optional<std::string>(std::string(*key)) : std::nullopt, c.key) << c.model;
    EXPECT_EQ(part, c.part) << c.model;
  }
}

// Owns the stream and drains it until recv() yields nothing, so it returns only once the sending
// side is finished.
core::rt::Task<std::size_t> count_items(TokenStream rx) {
  std::size_t n = 0;
  while (co_await rx.recv()) ++n;
  co_return n;
}

TEST(LlmRouter, RoutesByPrefixAndReportsUnknownVendors) {
  std::vector<std::string> seen;
  MessageList session;
  ReactContext ctx;
  auto ask = [&](LlmRouter& r, std::string model) {
    LlmRequest req;
    req.model = std::move(model);
    return task_run::run(r.complete(std::nullopt, req, session, ctx));
  };
  // Opening a stream succeeds even when no vendor matches. The caller sees that case as a stream
  // with zero items, unlike complete(), which returns an error.
  auto ask_stream = [&](LlmRouter& r, std::string model) {
    LlmRequest req;
    req.model = std::move(model);
    auto s = task_run::run(r.stream_complete(std::nullopt, req, session, ctx));
    // EXPECT is needed here because a failing ASSERT returns without a value, which a lambda
    // returning a count cannot do.
    EXPECT_TRUE(s.ok());
    return core::rt::block_on(count_items(std::move(s).value()));
  };

  LlmRouter empty;
  auto none = ask(empty, "gpt-4");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), LlmError::Other("Unknown vendor: gpt-4"));
  EXPECT_EQ(ask_stream(empty, "gpt-4"), 0u);

  LlmRouter router;
  router.add_vendor("openai", std::make_unique<FakeVendor>("openai", &seen));
  // With openai registered, a model without a usable key goes to that vendor unchanged; even
  // "openai/" and the empty name arrive as given.
  EXPECT_TRUE(ask(router, "gpt-4").ok());
  EXPECT_TRUE(ask(router, "openai/").ok());
  EXPECT_TRUE(ask(router, "").ok());
  EXPECT_TRUE(ask(router, "meta-llama/llama-3-70b").ok());  // no vendor key: sent whole
  // "nvidia" is a known key with no vendor registered, so the call fails and does not fall back to
  // openai. The error quotes the full model, prefix included.
  auto unknown = ask(router, "nvidia/llama-3-70b");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "LLM error: Unknown vendor: nvidia/llama-3-70b");
  EXPECT_EQ(ask_stream(router, "nvidia/llama-3-70b"), 0u);

  router.add_vendor("openrouter", std::make_unique<FakeVendor>("openrouter", &seen));
  EXPECT_TRUE(ask(router, "openrouter/meta-llama/llama-3-70b").ok());
  EXPECT_EQ(ask_stream(router, "openrouter/x"), 1u);
  // Replacing a vendor under the same key.
  router.add_vendor("openai", std::make_unique<FakeVendor>("openai2", &seen));
  EXPECT_TRUE(ask(router, "openai/gpt-4o").ok());

  // Calls appear in the order made, streamed ones too. The unknown-vendor requests leave no entry,
  // and "openai2" shows that the second registration replaced the first.
  EXPECT_EQ(seen, (std::vector<std::string>{"openai:gpt-4", "openai:openai/", "openai:", "openai:meta-llama/llama-3-70b",
                                            "openrouter:meta-llama/llama-3-70b", "openrouter:x", "openai2:gpt-4o"}));
}

}  // namespace
