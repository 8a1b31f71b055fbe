/*
 * Checks a session's message list with its context and metadata, the JSON text it is stored as,
 * and the compaction of a long history. Messages enter singly by push or as a whole list by
 * restore_messages and leave by take_messages, and the stored count has to follow. to_file_text
 * and from_file_text are tested against each other and against fixed texts. The compaction tests
 * put more than twelve messages in, call compact, then compare the leading system message with the
 * summary left in the context. Each test builds its own session, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "agent/agent/context.hpp"

namespace {

using agent::agent::context::AgentSession;
using agent::agent::context::unix_now;
using core::json::Value;
using react::llm::types::Binary;
using react::llm::types::BinarySource;
using react::llm::types::Content;
using react::llm::types::ContentPart;
using react::llm::types::LlmMessage;

TEST(AgentSession, NewAndStamping) {
  AgentSession s;
  EXPECT_TRUE(s.messages().empty());
  EXPECT_TRUE(s.context.is_null());
  EXPECT_EQ(s.metadata.message_count, 0u);
  // The two stamps may fall on either side of a clock second, hence the allowance of 1.
  EXPECT_LE(s.metadata.updated_at - s.metadata.created_at, 1u);

  // Zeroed so that the check below can only pass if push sets the stamp again.
  s.metadata.updated_at = 0;
  s.push(LlmMessage::user("a"));
  s.push(LlmMessage::assistant("b"));
  s.push(LlmMessage::system("c"));
  EXPECT_EQ(s.metadata.message_count, 3u);
  EXPECT_GE(s.metadata.updated_at, unix_now() - 1);

  s.context = Value::object({{"k", 1}});
  auto created = s.metadata.created_at;
  // Taking the messages empties the list and the count but leaves the context and the creation
  // time, so the same session can go on once they are put back.
  auto taken = s.take_messages();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_TRUE(s.messages().empty());
  EXPECT_EQ(s.metadata.message_count, 0u);
  EXPECT_EQ(s.context, Value::object({{"k", 1}}));
  EXPECT_EQ(s.metadata.created_at, created);

  // The count comes from the list handed in: 0 before, 3 after.
  s.restore_messages(std::move(taken));
  EXPECT_EQ(s.messages().size(), 3u);
  EXPECT_EQ(s.metadata.message_count, 3u);
}

// Fixes the stored form: two-space indent, messages, context, metadata in that order, and no
// newline at the end. Writing doesn't stamp the session either, as updated_at stays 20.
TEST(SessionFile, NewSessionLayout) {
  AgentSession s;
  s.metadata.created_at = 10;
  s.metadata.updated_at = 20;
  EXPECT_EQ(s.to_file_text(),
            "{\n  \"messages\": [],\n  \"context\": null,\n  \"metadata\": {\n    \"created_at\": 10,\n"
            "    \"updated_at\": 20,\n    \"message_count\": 0\n  }\n}");
}

TEST(SessionFile, RoundTrip) {
  AgentSession s;
  s.push(LlmMessage::system("sys"));
  s.push(LlmMessage::user(Content("plain \"quoted\"\nline")));
  s.push(LlmMessage::user(Content(std::vector<ContentPart>{
      ContentPart::text("t"),
      ContentPart::binary(Binary{"image/png", BinarySource::base64("AAAA"), std::string("pic")})})));
  // A content with an empty list of parts has to come back as just that.
  s.push(LlmMessage::user(Content(std::vector<ContentPart>{})));
  s.push(LlmMessage::assistant_tool_call("id1", "search", Value::object({{"q", "x"}, {"a", {1, 2}}})));
  s.push(LlmMessage::tool_result("id1", "{\"r\":1}"));
  s.push(LlmMessage::assistant("done"));
  s.context = Value::object({{"z", 1}, {"a", {{"nested", true}}}});
  s.metadata.message_count = 99;  // kept as stored, even if wrong

  auto text = s.to_file_text();
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));  // context members ordered by key
  auto back = AgentSession::from_file_text(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->messages(), s.messages());
  EXPECT_EQ(back->context, s.context);
  EXPECT_EQ(back->metadata, s.metadata);
}

TEST(SessionFile, ReadingRules) {
  // The count of 7 doesn't match the empty message lists it is used with; the end of the test
  // relies on that.
  const std::string meta = R"("metadata": {"created_at": 1, "updated_at": 2, "message_count": 7})";
  struct Case {
    std::string text;
    // Compared with the start of the error text, so a row can leave out the position or its
    // column.
    const char* error_prefix;  // nullptr: reads
  } cases[] = {
      {"{\"messages\": [], \"context\": null, " + meta + "}", nullptr},
      {"{" + meta + ", \"extra\": [1,{}], \"context\": 5, \"messages\": []}", nullptr},
      {"{\"messages\": [], " + meta + "}", "missing field `context` at line 1 column "},
      {"{\"context\": 1, " + meta + "}", "missing field `messages`"},
      {"{\"messages\": [], \"context\": 1}", "missing field `metadata`"},
      {"{\"messages\": [], \"messages\": [], \"context\": 1, " + meta + "}", "duplicate field `messages` at line 1 column 27"},
      {"{\"messages\": [], \"context\": null, " + meta + "} x", "trailing characters at line 1 column "},
      {"{\"messages\": [], \"context\": null, " + meta + "}\n \t", nullptr},
      {"[]", "invalid type: sequence, expected struct AgentSession"},
      {R"({"messages": [], "context": 1, "metadata": {"created_at": 1, "updated_at": 2}})",
       "missing field `message_count`"},
      {R"({"messages": [], "context": 1, "metadata": {"created_at": -1, "updated_at": 2, "message_count": 0}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"messages": [], "context": 1, "metadata": {"created_at": "1", "updated_at": 2, "message_count": 0}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"messages": [], "context": 1, "metadata": 5})", "invalid type: integer `5`, expected struct SessionMetadata"},
      {R"({"messages": [], "context": 1, "metadata": "abc"})",
       "invalid type: string \"abc\", expected struct SessionMetadata at line 1 column 48"},
      {R"({"messages": [], "context": "é", "metadata": {"created_at": 1, "updated_at": 2, "message_count": -0}})",
       "invalid type: floating point `-0.0`, expected usize at line 1 column 99"},
      {R"({"messages": [{"Tool": {}}], "context": 1, "metadata": {"created_at": 1, "updated_at": 2, "message_count": 0}})",
       "unknown variant `Tool`"},
      {"{\n  \"messages\": [\n    {\"System\": {\"content\": 5}}\n  ],\n  \"context\": null,\n  " + meta + "\n}",
       "invalid type: integer `5`, expected a string at line 3 column "},
  };
  // The rows accept members in any order, unknown members and trailing white space, and refuse
  // missing or repeated members and other trailing text. A repeated key is reported where it ends:
  // in `{"messages": [], "messages"` the second closing quote is column 27. A count of -0 is read
  // as floating point and refused.
  for (const auto& c : cases) {
    auto r = AgentSession::from_file_text(c.text);
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << c.text << "\n" << r.error().display();
  }
  auto ok = AgentSession::from_file_text("{" + meta + ", \"context\": 5, \"messages\": []}");
  // Reading keeps the stored 7 although there are no messages.
  EXPECT_EQ(ok->metadata.message_count, 7u);
  EXPECT_EQ(ok->context, 5);
}

// Numbered user messages: users(12, 1) gives m1 to m12, users(13) gives m0 to m12.
std::vector<LlmMessage> users(int n, int from = 0) {
  std::vector<LlmMessage> out;
  for (int i = 0; i < n; ++i) out.push_back(LlmMessage::user("m" + std::to_string(from + i)));
  return out;
}

TEST(Compaction, TwelveOrFewerChangeNothing) {
  AgentSession s;
  s.restore_messages(users(12));
  // Set after restore_messages, so the value checked below can only have been changed by compact.
  s.metadata.updated_at = 5;
  s.compact();
  EXPECT_EQ(s.messages().size(), 12u);
  EXPECT_EQ(s.metadata.updated_at, 5u);
  EXPECT_TRUE(s.context.is_null());
}

// The newest twelve stay and the one older message becomes the summary, so the size is 1 + 12 = 13
// again. With a null context the summary is stored as its only member.
TEST(Compaction, ThirteenFoldOne) {
  AgentSession s;
  auto msgs = users(12, 1);
  msgs.insert(msgs.begin(), LlmMessage::user("hi"));
  s.restore_messages(std::move(msgs));
  s.compact();
  ASSERT_EQ(s.messages().size(), 13u);
  const std::string want = "Prior conversation history has been compacted. Summary: hi";
  EXPECT_EQ(s.messages()[0], LlmMessage::system(want));
  EXPECT_EQ(s.messages()[1], LlmMessage::user("m1"));
  EXPECT_EQ(s.messages()[12], LlmMessage::user("m12"));
  EXPECT_EQ(s.context, Value::object({{"compacted_summary", want}}));
  EXPECT_EQ(s.metadata.message_count, 13u);
}

TEST(Compaction, LinesAndContextKinds) {
  struct Case {
    // Placed ahead of twelve newer messages, so exactly these are folded.
    std::vector<LlmMessage> older;
    Value context;
    std::string summary;
    Value want_context;
  };
  const std::string P = "Prior conversation history has been compacted.";
  Binary bin{"image/png", BinarySource::url("http://x"), std::nullopt};
  // Each message gives one line, with its text parts joined by a space. Binary parts give nothing,
  // and when no text is left the " Summary: " part is dropped as well. A tool call is written with
  // its name and arguments.
  std::vector<Case> cases = {
      {{LlmMessage::user(Content(std::vector<ContentPart>{ContentPart::binary(bin)}))}, nullptr, P, {}},
      {{LlmMessage::assistant_tool_call("c", "search", Value::object())}, Value("abc"), P + " Summary: Tool call search: {}",
       {}},
      {{LlmMessage::system("s"), LlmMessage::user(Content(std::vector<ContentPart>{
                                     ContentPart::text("a"), ContentPart::binary(bin), ContentPart::text("b")})),
        LlmMessage::assistant("c"), LlmMessage::tool_result("i", "r")},
       Value::object({{"keep", 1}, {"compacted_summary", "old"}}), P + " Summary: s\na b\nc\nr", {}},
  };
  // Filled in afterwards because it repeats the row's own summary. An object context keeps its
  // other members and has an old compacted_summary replaced; a value such as "abc" moves to
  // previous_context.
  cases[0].want_context = Value::object({{"compacted_summary", P}});
  cases[1].want_context = Value::object({{"compacted_summary", cases[1].summary}, {"previous_context", "abc"}});
  cases[2].want_context = Value::object({{"compacted_summary", cases[2].summary}, {"keep", 1}});
  for (auto& c : cases) {
    AgentSession s;
    auto msgs = c.older;
    for (auto& m : users(12)) msgs.push_back(m);
    s.restore_messages(std::move(msgs));
    s.context = c.context;
    s.compact();
    ASSERT_EQ(s.messages().size(), 13u);
    EXPECT_EQ(s.messages()[0], LlmMessage::system(c.summary));
    EXPECT_EQ(s.context, c.want_context);
  }
}

// The limit counts characters, not bytes. Of the 5000 characters 4000 stay, which is 2000 pairs of
// 3 bytes, or 6000 bytes, and the cut must not split the two-byte é.
TEST(Compaction, CutsAtFourThousandCharacters) {
  std::string big;
  for (int i = 0; i < 2500; ++i) big += "a\xC3\xA9";  // 5000 characters, 7500 bytes
  AgentSession s;
  auto msgs = users(12);
  msgs.insert(msgs.begin(), LlmMessage::user(big));
  s.restore_messages(std::move(msgs));
  s.compact();
  // A reference into the session's first message, so the session has to stay unchanged while it is
  // used.
  const auto& text = s.messages()[0].get_if<LlmMessage::System>()->content;
  const std::string prefix = "Prior conversation history has been compacted. Summary: ";
  std::string cut = text.substr(prefix.size());
  EXPECT_EQ(cut.size(), 2000u * 3);  // 4000 characters: 2000 pairs of a and é
  EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xA9");
}

TEST(Compaction, SecondCompactionFoldsTheFirstSummary) {
  AgentSession s;
  auto msgs = users(13);
  s.restore_messages(std::move(msgs));
  s.compact();
  // Makes 14 messages: the summary, m1 to m12 and "new". The second compact keeps the last twelve,
  // m2 to "new", and folds the old summary together with m1.
  s.push(LlmMessage::user("new"));
  s.compact();
  ASSERT_EQ(s.messages().size(), 13u);
  EXPECT_EQ(s.messages()[0], LlmMessage::system("Prior conversation history has been compacted. Summary: "
                                                "Prior conversation history has been compacted. Summary: m0\nm1"));
}

// Unlike the file text, the snapshot sorts its keys at both levels, so message_count comes before
// updated_at, and the messages are under "message_log".
TEST(AgentState, SnapshotJsonOrder) {
  agent::session::AgentState st{"bot", {LlmMessage::user("x")}, nullptr, {0, 0, 1}};
  auto v = st.to_json();
  EXPECT_EQ(core::json::to_string(v),
            R"({"agent_id":"bot","context":null,"message_log":[{"User":{"content":"x"}}],"metadata":{"created_at":0,"message_count":1,"updated_at":0}})");
}

}  // namespace
