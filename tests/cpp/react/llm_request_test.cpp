// Request bodies of the three vendors, built from one conversation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "react/llm/vendor/nvidia.hpp"
#include "react/llm/vendor/openai.hpp"
#include "react/llm/vendor/openrouter.hpp"

namespace {

using namespace react::llm::types;
using core::json::Value;
namespace or_ = react::llm::vendor::openrouter;
namespace oa = react::llm::vendor::openai;
namespace nv = react::llm::vendor::nvidia;

using Build = std::function<std::string(std::optional<std::string>, const LlmRequest&, const ReactSession&,
                                        const ReactContext&, bool)>;

// Compares the JSON request bodies of the OpenAI, OpenRouter and NVIDIA converters as exact
// strings, so key order and number text count as much as the values. vendors() puts the three
// converters behind one callable signature that converts, sets the stream flag and serializes. Two
// tests run the same request, session and context through that table and print the vendor name on
// a mismatch. The last tests skip the table and call the OpenRouter prompt builder and the OpenAI
// converter directly.
struct Vendor {
  std::string name;
  Build build;
};

// The lambdas hide the converters' own request types behind Build and hand back only text. The
// names double as keys of the expected-body maps in the first test, where at() throws for a vendor
// added here without an entry there.
std::vector<Vendor> vendors() {
  return {
      {"openai",
       [](auto p, const auto& r, const auto& s, const auto& c, bool stream) {
         auto req = oa::OpenAiVendor::convert_request(std::move(p), r, s, c);
         // convert_request takes no stream argument, so the flag has to be set on its result
         // before to_json() runs.
         req.stream = stream;
         return req.to_json();
       }},
      {"openrouter",
       [](auto p, const auto& r, const auto& s, const auto& c, bool stream) {
         auto req = or_::OpenRouterVendor::convert_request(std::move(p), r, s, c);
         req.stream = stream;
         return req.to_json();
       }},
      {"nvidia",
       [](auto p, const auto& r, const auto& s, const auto& c, bool stream) {
         auto req = nv::NvidiaVendor::convert_request(std::move(p), r, s, c);
         req.stream = stream;
         return req.to_json();
       }},
  };
}

TEST(LlmRequestBody, EmptySessionSendsSystemAndUserMessages) {
  // By position the values are content, model, temperature, top_p, top_k and max_tokens. The last
  // is left unset here, and the bodies then carry 12800.
  LlmRequest req{Content("hi"), "m", 0.7f, 0.9f, 40u, std::nullopt};
  MessageList session;
  ReactContext ctx;
  // top_p and top_k are set for all three vendors, but only the nvidia body writes them. With no
  // persona and an empty context the system message is still sent, with empty content. The float
  // 0.7f must appear as 0.7, not as the longer digits it gets when widened to double.
  const std::map<std::string, std::string> want = {
      {"openai",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],)"
       R"("temperature":0.7,"max_tokens":12800,"stream":false})"},
      {"openrouter",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],)"
       R"("temperature":0.7,"max_tokens":12800,"stream":false})"},
      {"nvidia",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],)"
       R"("temperature":0.7,"top_p":0.9,"top_k":40,"max_tokens":12800,"stream":false})"},
  };
  for (const auto& v : vendors()) {
    EXPECT_EQ(v.build(std::nullopt, req, session, ctx, false), want.at(v.name)) << v.name;
  }
  // Without temperature and with max_tokens; the stream flag as set.
  LlmRequest bare{Content("hi"), "", std::nullopt, std::nullopt, std::nullopt, 5u};
  // Unset options leave their keys out instead of writing null, also for nvidia. The given 5 takes
  // the place of 12800, and an empty model name is still written.
  const std::map<std::string, std::string> want_bare = {
      {"openai", R"({"model":"","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],"max_tokens":5,"stream":true})"},
      {"openrouter", R"({"model":"","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],"max_tokens":5,"stream":true})"},
      {"nvidia", R"({"model":"","messages":[{"role":"system","content":""},{"role":"user","content":"hi"}],"max_tokens":5,"stream":true})"},
  };
  for (const auto& v : vendors()) {
    EXPECT_EQ(v.build(std::nullopt, bare, session, ctx, true), want_bare.at(v.name)) << v.name;
  }
}

TEST(LlmRequestBody, SessionMessagesToolsAndSystemPrompt) {
  // Text content that parses as parts is sent as parts: a list stays a list, a single object
  // becomes a list of one, and "[]" becomes an empty list. "[1,2]" is valid JSON but holds no
  // parts, so it goes out as the original string.
  MessageList session({
      LlmMessage::system("be brief"),
      LlmMessage::user(Content("[{\"type\":\"text\",\"text\":\"T\"}]")),
      LlmMessage::user(Content("{\"type\":\"text\",\"text\":\"T\"}")),
      LlmMessage::user(Content("[]")),
      LlmMessage::user(Content("[1,2]")),
      LlmMessage::assistant_tool_call("c1", "bash", Value{{"b", 1}, {"a", 2}}),
      LlmMessage::assistant_tool_call("c2", "x", Value::array({1})),
      LlmMessage::tool_result("c1", "out"),
      LlmMessage::assistant("done"),
      LlmMessage::user(Content(std::vector{
          ContentPart::binary(Binary{"image/png", BinarySource::base64("QUJD"), std::string("n")}),
          ContentPart::binary(Binary{"Image/PNG", BinarySource::url("http://h/i"), std::nullopt}),
          ContentPart::binary(Binary{"audio/wav", BinarySource::url("http://h/a"), std::nullopt}),
          ContentPart::binary(Binary{"application/pdf", BinarySource::base64("UA=="), std::nullopt})})),
  });
  ReactContext ctx;
  ctx.tools.push_back(LlmTool{"bash", "run", Value{{"type", "object"}}});
  // A null parameter schema is written as "parameters":null; the key is not dropped.
  ctx.tools.push_back(LlmTool{"none", "d", nullptr});
  // Only the first two fields of a skill reach the prompt, giving "- a: x"; the third, "c",
  // appears nowhere in the body.
  ctx.skills = {Skill{"a", "x", "c"}, Skill{"b", "y", "c"}};
  ctx.rules = {Rule{"r1"}, Rule{"r2"}};
  ctx.instructions = {Instruction{"t", "i"}};
  // With messages in the session the request's own content is not sent, so "ignored" must not show
  // up in the body.
  LlmRequest req{Content("ignored"), "m", std::nullopt, std::nullopt, std::nullopt, std::nullopt};

  // The context prompt is a system message of its own, ahead of the session's "be brief". Tool
  // arguments travel as a JSON string with sorted keys, so b=1, a=2 becomes a, then b, while the
  // array argument of c2 becomes "{}". The media type match is case-sensitive: "image/png" gives
  // image_url, but "Image/PNG" falls to the generic binary form, as the PDF does. Base64 data is
  // wrapped in a data: URL.
  const std::string messages =
      R"([{"role":"system","content":"Persona: P\nAvailable Skills (call load_skill to read instructions when needed):\n- a: x\n- b: y\nYou should follow below rules:\nr1\nr2\nInstructions:\n- t: i\n"},)"
      R"({"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"text":"T","type":"text"}]},)"
      R"({"role":"user","content":[{"text":"T","type":"text"}]},)"
      R"({"role":"user","content":[]},)"
      R"({"role":"user","content":"[1,2]"},)"
      R"({"role":"assistant","tool_call_id":"c1","tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{\"a\":2,\"b\":1}"}}]},)"
      R"({"role":"assistant","tool_call_id":"c2","tool_calls":[{"id":"c2","type":"function","function":{"name":"x","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"out","tool_call_id":"c1"},)"
      R"({"role":"assistant","content":"done"},)"
      R"({"role":"user","content":[{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},)"
      R"({"binary":{"url":"http://h/i"},"type":"binary"},{"audio_url":{"url":"http://h/a"},"type":"audio_url"},)"
      R"({"binary":{"url":"data:application/pdf;base64,UA=="},"type":"binary"}]}])";
  const std::string tools =
      R"([{"function":{"description":"run","name":"bash","parameters":{"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"d","name":"none","parameters":null},"type":"function"}])";
  for (const auto& v : vendors()) {
    std::string body = v.build(std::string("P"), req, session, ctx, false);
    // One expected string serves all three vendors because no sampling option is set, so nvidia
    // has nothing extra to write.
    EXPECT_EQ(body, R"({"model":"m","messages":)" + messages + R"(,"tools":)" + tools +
                        R"(,"max_tokens":12800,"stream":false})")
        << v.name;
  }
}

TEST(LlmRequestBody, EmptyPersonaStillWritesItsLine) {
  // A persona that is present but empty still produces its line; only an absent one leaves it out.
  EXPECT_EQ(or_::build_system_prompt(std::string(), ReactContext{}), "Persona: \n");
  EXPECT_EQ(or_::build_system_prompt(std::nullopt, ReactContext{}), "");
}

}  // namespace

namespace {

TEST(LlmRequestBody, TemperatureEdgeValues) {
  MessageList session;
  ReactContext ctx;
  // Parses the body back and returns the temperature, so these checks do not depend on the rest of
  // the layout.
  auto temperature_of = [&](float t) {
    LlmRequest req{Content("hi"), "m", t, std::nullopt, std::nullopt, std::nullopt};
    auto body = Value::parse(oa::OpenAiVendor::convert_request(std::nullopt, req, session, ctx).to_json());
    return body["temperature"];
  };
  // JSON has no number form for NaN or infinity, so both must read back as null.
  EXPECT_TRUE(temperature_of(std::nanf("")).is_null());
  EXPECT_TRUE(temperature_of(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_GT(temperature_of(1e-45f).get<double>(), 0.0);  // a subnormal float is written, not refused
  EXPECT_EQ(temperature_of(1.0f).dump(), "1.0");
  // Widened to double, 0.1f would print as 0.10000000149011612; the short text shows that float
  // precision is kept.
  EXPECT_EQ(temperature_of(0.1f).dump(), "0.1");
}

}  // namespace
