// Message and content records: the text-to-content rule, the stored JSON form
// of messages and parts, and the LLM error texts.
#include <gtest/gtest.h>

#include "react/llm/types.hpp"

namespace {

using namespace react::llm::types;
using core::json::Value;

// Pins down how message content is read from text, how messages and parts are stored as JSON and
// read back, and how errors are worded. Most tests are tables of an input and its expected result,
// where an empty error prefix means that the input must read. Reading is checked for whole message
// lists and for single parts, and writing is checked both by round trip and by exact text. The
// last tests cover the built-in skill tool and the two text forms of LlmError.
TEST(LlmContent, FromTextTriesPartsListThenOnePartThenText) {
  struct Case {
    std::string input;
    Content want;
  };
  // The input must be a parts list or one part as a whole, with only whitespace around it. One
  // part becomes a list of one, and its key order does not matter. Text after the JSON, a part
  // with a missing field or a list of numbers makes the whole input plain text, kept unchanged. A
  // quoted JSON string also keeps its quotes.
  const std::vector<Case> cases = {
      {"hello", Content("hello")},
      {"\"hello\"", Content("\"hello\"")},
      {"[]", Content(std::vector<ContentPart>{})},
      {"  [{\"type\": \"text\", \"text\": \"a\"}] \n", Content(std::vector{ContentPart::text("a")})},
      {"{\"type\": \"text\", \"text\": \"a\"}", Content(std::vector{ContentPart::text("a")})},
      {"{\"text\": \"a\", \"type\": \"text\"}", Content(std::vector{ContentPart::text("a")})},
      {"{\"type\": \"text\", \"text\": \"a\"} more", Content("{\"type\": \"text\", \"text\": \"a\"} more")},
      {"[{\"type\": \"text\"}]", Content("[{\"type\": \"text\"}]")},
      {"[1, 2]", Content("[1, 2]")},
      {"{\"type\":\"binary\",\"binary\":{\"content_type\":\"image/png\",\"source\":{\"base64\":\"AA==\"}}}",
       Content(std::vector{ContentPart::binary(Binary{"image/png", BinarySource::base64("AA=="), std::nullopt})})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Content::from(c.input), c.want) << c.input;
  }
}

TEST(LlmMessages, ReadErrorsNameTheProblem) {
  struct Case {
    std::string json;
    std::string error_prefix;  // empty: reads
  };
  // One bad part in a User list fails the whole content with the general "untagged enum" message,
  // not with the part's own error. Unknown fields such as "other" are skipped, while a repeated
  // known field is refused. When several fields are missing the first one is named: an empty
  // AssistantToolCall reports tool_call_id.
  const std::vector<Case> cases = {
      {R"([{"User": {"content": "[{\"type\":\"text\",\"text\":\"x\"}]"}}])", ""},
      {R"([{"User": {"content": [{"type": "text", "text": "a"}, {"type": "image"}]}}])",
       "data did not match any variant of untagged enum Content"},
      {R"([{"User": {"content": 5}}])", "data did not match any variant of untagged enum Content"},
      {R"([{"System": {"content": [{"type": "text", "text": "a"}]}}])", "invalid type: sequence, expected a string"},
      {R"([{"ToolResult": {"tool_call_id": "1"}}])", "missing field `content`"},
      {R"([{"AssistantToolCall": {"tool_call_id": "1", "name": "n"}}])", "missing field `args`"},
      {R"([{"AssistantToolCall": {}}])", "missing field `tool_call_id`"},
      {R"([{"System": {"content": "a", "other": [1, {}]}}])", ""},
      {R"([{"System": {"content": "a", "content": "b"}}])", "duplicate field `content`"},
      {R"([{"Tool": {"content": "a"}}])",
       "unknown variant `Tool`, expected one of `System`, `User`, `Assistant`, `AssistantToolCall`, `ToolResult`"},
      {R"(["System"])", "invalid type"},
      {R"([{"System": "a"}])", "invalid type: string \"a\", expected struct variant LlmMessage::System"},
      {R"({"System": {"content": "a"}})", "invalid type: map, expected a sequence"},
      {R"([{"User": {"content": [{"type": "binary", "binary": {"content_type": "x", "source": {"url": "u", "base64": "b"}}}]}}])",
       "data did not match any variant of untagged enum Content"},
      {R"([{"System": {"content": null}}])", "invalid type: null, expected a string"},
      {R"([] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_messages(c.json);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r.ok() ? "" : r.error().display());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    // rfind with start 0 can match only at the beginning, so a result of 0 means that the text
    // starts with the prefix.
    EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.json << " -> " << r.error().display();
    // The inputs are single-line, so the line is fixed at 1 and only the column is left open.
    EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << r.error().display();
  }
}

TEST(LlmMessages, ToolCallArgsTakeAnyValueAndPositionsAreReported) {
  // An explicit null is a valid args value; only leaving the key out is an error, as the table
  // above shows.
  auto r = read_messages(R"([{"AssistantToolCall": {"tool_call_id": "1", "name": "n", "args": null}}])");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()[0].get_if<LlmMessage::AssistantToolCall>()->args.is_null());

  auto e = read_messages("[\n  {\"System\": {\"content\": 1}}\n]");
  ASSERT_FALSE(e.ok());
  // Lines and columns count from 1. On the second line two spaces and {"System": {"content": fill
  // columns 1 to 25 with the blanks between, which puts the 1 at column 26.
  EXPECT_EQ(e.error().display(), "invalid type: integer `1`, expected a string at line 2 column 26");
}

// Messages read with the shared reader's rules: its depth limit counted from
// the list, -0 and underflow as floats, columns in characters.
TEST(LlmMessages, ReadWithTheSharedReadersRules) {
  auto with_args = [](const std::string& args) {
    // The é takes two bytes in UTF-8 but one column, so the error position below tells character
    // counting from byte counting.
    return "[{\"AssistantToolCall\": {\"tool_call_id\": \"é\", \"name\": \"n\", \"args\": " + args + "}}]";
  };
  // The list, the message and its body take three levels.
  auto ok = read_messages(with_args(std::string(124, '[') + std::string(124, ']')));
  EXPECT_TRUE(ok.ok()) << ok.error().display();
  auto deep = read_messages(with_args(std::string(125, '[') + std::string(125, ']')));
  ASSERT_FALSE(deep.ok());
  // The text before args fills 66 columns, so the brackets start at 67 and the 125th, which opens
  // level 128, is at 67 + 124 = 191. Counted in bytes it would be 192.
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 191");
  auto nums = read_messages(with_args("[-0, 1e-400, 1e16]"));
  ASSERT_TRUE(nums.ok()) << nums.error().display();
  // -0 keeps its sign by becoming a float, and 1e-400 is too small for a double and reads as 0.0
  // without an error.
  EXPECT_EQ(core::json::to_string(nums.value()[0].get_if<LlmMessage::AssistantToolCall>()->args), "[-0.0,0.0,1e16]");
}

TEST(LlmMessages, WriteThenReadGivesEqualMessages) {
  // Covers the five message kinds, user content as text, as an empty list and as mixed parts, both
  // binary sources, and a name that is present or absent.
  std::vector<LlmMessage> messages = {
      LlmMessage::system("sys"),
      LlmMessage::user(Content("plain \"quoted\" é")),
      LlmMessage::user(Content(std::vector<ContentPart>{})),
      LlmMessage::user(Content(std::vector{
          ContentPart::text("t"),
          ContentPart::binary(Binary{"image/png", BinarySource::url("http://x/y.png"), std::string("pic")}),
          ContentPart::binary(Binary{"audio/wav", BinarySource::base64("UklGRg=="), std::nullopt})})),
      LlmMessage::assistant("answer"),
      LlmMessage::assistant_tool_call("call_1", "bash", Value{{"b", 1}, {"a", {1, 2}}}),
      LlmMessage::assistant_tool_call("call_2", "x", Value("text args")),
      LlmMessage::tool_result("call_1", "ok"),
  };
  // The indented form also makes the reader handle line breaks and spaces between tokens.
  std::string text = messages_to_record(messages).dump(2);
  auto back = read_messages(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back.value(), messages);
  // The same text is read again through an already parsed Value, and both ways must give equal
  // messages.
  auto from_value = read_messages_value(Value::parse(text));
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(from_value.value(), messages);
}

TEST(LlmMessages, WrittenFormKeepsDeclarationOrder) {
  // The record's own fields keep their declared order, but the args value sorts its keys, so z, a
  // is written as a, z.
  EXPECT_EQ(message_to_record(LlmMessage::assistant_tool_call("1", "n", Value{{"z", 1}, {"a", 2}})).dump(),
            R"({"AssistantToolCall":{"tool_call_id":"1","name":"n","args":{"a":2,"z":1}}})");
  // "type" is written first, and a missing name is left out instead of becoming null.
  EXPECT_EQ(part_to_record(ContentPart::binary(Binary{"image/png", BinarySource::base64("AA"), std::nullopt})).dump(),
            R"({"type":"binary","binary":{"content_type":"image/png","source":{"base64":"AA"}}})");
  // Text that happens to be JSON but is not a part stays a string in the stored form.
  EXPECT_EQ(message_to_record(LlmMessage::user(Content("[1]"))).dump(), R"({"User":{"content":"[1]"}})");
}

TEST(LlmParts, ReadRulesForPartsAndSources) {
  struct Case {
    std::string json;
    std::string error_prefix;
  };
  // A source must be an object with exactly one key, url or base64, so both together and neither
  // give the same error. A null name is accepted. Repeating "type" is refused even with the same
  // value. Read on its own, a part reports its specific error, which the message reader replaces
  // with the general one.
  const std::vector<Case> cases = {
      {R"({"type":"binary","binary":{"content_type":"x","source":{"url":"u"},"name":null}})", ""},
      {R"({"type":"binary","binary":{"content_type":"x","source":{"url":"u","base64":"b"}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"binary","binary":{"content_type":"x","source":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"binary","binary":{"content_type":"x","source":{"file":"f"}}})",
       "unknown variant `file`, expected `url` or `base64`"},
      {R"({"type":"binary","binary":{"content_type":"x","source":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"binary","binary":{"content_type":"x","source":"url"}})", "invalid type"},
      {R"({"type":"text","text":"a","type":"text"})", "duplicate field `type`"},
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"image","text":"a"})", "unknown variant `image`, expected `text` or `binary`"},
      {R"({"type":1,"text":"a"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"binary","binary":[]})", "invalid type: sequence, expected struct Binary"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
  };
  for (const auto& c : cases) {
    auto r = read_part(c.json);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r.ok() ? "" : r.error().display());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.json << " -> " << r.error().display();
  }
  // A name read as null is written back without "name".
  auto p = read_part(R"({"type":"binary","binary":{"content_type":"x","source":{"url":"u"},"name":null}})");
  ASSERT_TRUE(p.ok());
  // part_to_json sorts its keys, so "binary" comes before "type", the reverse of part_to_record.
  EXPECT_EQ(part_to_json(p.value()).dump(),
            R"({"binary":{"content_type":"x","source":{"url":"u"}},"type":"binary"})");
}

TEST(LlmTypes, LoadSkillToolIsFreshAndFixed) {
  auto a = load_skill_tool();
  auto b = load_skill_tool();
  EXPECT_EQ(a, b);
  // Changing one result must not reach the other, so callers may edit the tool they receive.
  a.parameters["x"] = 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(b.name, "load_skill");
  EXPECT_EQ(b.parameters.dump(),
            R"({"properties":{"name":{"description":"Name of the skill to load","type":"string"}},)"
            R"("required":["name"],"type":"object"})");
}

TEST(LlmError, DisplayAndDebugTexts) {
  struct Case {
    LlmError e;
    std::string display;
    std::string debug;
  };
  // The display text carries the payload unchanged, while the debug text quotes and escapes it:
  // the newline in "a\nb" turns into a backslash and an n. Kinds without a payload print just
  // their name, with no parentheses.
  const std::vector<Case> cases = {
      {LlmError::Http("HTTP 503: busy"), "HTTP error: HTTP 503: busy", "Http(\"HTTP 503: busy\")"},
      {LlmError::Parse("bad"), "Parse error: bad", "Parse(\"bad\")"},
      {LlmError::Timeout(), "Request timed out", "Timeout"},
      {LlmError::ApiKeyMissing(), "API key is missing", "ApiKeyMissing"},
      {LlmError::RateLimited(), "Rate limited", "RateLimited"},
      {LlmError::Other("a\nb"), "LLM error: a\nb", "Other(\"a\\nb\")"},
      {LlmError::Other("say \"hi\"\\"), "LLM error: say \"hi\"\\", "Other(\"say \\\"hi\\\"\\\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
