// Reply and chunk records, and the pieces of the streaming pipeline:
// chunk extractor, tool-call accumulator, done line, UTF-8 decoding.
#include <gtest/gtest.h>

#include <set>

#include "react/llm/vendor/openaicompatible.hpp"
#include "react/utils.hpp"
#include "core/utf8.hpp"

namespace {

using namespace react::llm::vendor::openaicompatible;
using core::json::Value;

// Checks how chat replies and stream chunks are read from JSON, and the stages that turn response
// bytes into chunks and finished tool calls. Builders wrap a fragment in an otherwise valid
// record, so a case varies one thing; here top_extra must end with a comma and choice_extra begin
// with one. Where a result can be reached in two ways, both are run and compared. Extractor,
// accumulator and decoder keep state between pushes, so their tests cut the same input at many
// places and expect the same outcome.
std::string reply_with(const std::string& choice_message, const std::string& top_extra = "",
                       const std::string& choice_extra = "") {
  return R"({"id":"r1","object":"chat.completion","created":17,"model":"m",)" + top_extra +
         R"("choices":[{"index":0,"message":)" + choice_message + choice_extra + "}]}";
}

// Null, missing and wrong type are told apart by field: null usage or content reads, but null
// choices fail just as missing ones do, and an empty usage object fails for want of its counts.
TEST(LlmReply, ReadRulesTable) {
  struct Case {
    std::string body;
    bool reads;
  };
  const std::string msg = R"({"role":"assistant","content":"hi"})";
  // Further rules in the table: created must be written as a plain non-negative integer, so 17.0
  // and 1.7e1 fail although they equal 17. A repeated known member fails, but repeats inside an
  // unknown member are ignored. White space may follow the object, other text may not. A logprob
  // byte of 256 is out of range.
  const std::vector<Case> cases = {
      {R"({"id":"r","object":"o","created":1,"model":"m","choices":[]})", true},
      {R"({"id":"r","object":"o","created":1,"model":"m"})", false},
      {R"({"id":"r","object":"o","created":1,"model":"m","choices":null})", false},
      {reply_with(msg, R"("usage":null,)"), true},
      {reply_with(msg, R"("usage":{},)"), false},
      {reply_with(msg, R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{}},)"), true},
      {reply_with(R"({"role":"assistant","content":null})"), true},
      {reply_with(R"({"role":"assistant","content":[{"type":"text","text":"a"}]})"), false},
      {reply_with(R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]})"), false},
      {reply_with(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f"}}]})"), false},
      {reply_with(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function"}]})"), false},
      {reply_with(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"arguments":{}}}]})"), false},
      {reply_with(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","index":3,"function":{"arguments":"{}"}}]})"), true},
      {reply_with(msg, "", R"(,"stop_reason":7)"), true},
      {reply_with(msg, "", R"(,"stop_reason":"stop")"), false},
      {reply_with(msg, "", R"(,"logprobs":{"content":[{"token":"a","logprob":-1,"bytes":[104,105],"top":[]}]})"), true},
      {reply_with(msg, "", R"(,"logprobs":{"content":[{"token":"a","logprob":-1,"bytes":[256]}]})"), false},
      {R"({"id":"r","object":"o","created":17.0,"model":"m","choices":[]})", false},
      {R"({"id":"r","object":"o","created":1.7e1,"model":"m","choices":[]})", false},
      {R"({"id":"r","object":"o","created":-17,"model":"m","choices":[]})", false},
      {R"({"id":"r","id":"s","object":"o","created":1,"model":"m","choices":[]})", false},
      {R"({"id":"r","object":"o","created":1,"model":"m","choices":[],"junk":{"id":1,"id":2}})", true},
      {std::string(R"({"id":"r","object":"o","created":1,"model":"m","choices":[]})") + "\n", true},
      {std::string(R"({"id":"r","object":"o","created":1,"model":"m","choices":[]})") + " x", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.body);
    EXPECT_EQ(r.ok(), c.reads) << c.body << (r.ok() ? std::string() : " -> " + r.error().display());
  }
}

TEST(LlmReply, MessageExtraMembersAndWrittenForm) {
  auto r = read_response(reply_with(R"({"role":"assistant","name":"a","content":"x","index":1,"name":"b"})",
                                    R"("nvext":{"k":1},)"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& m = r.value().choices[0].message;
  // Members the record does not know are kept, and the repeated name keeps its last value, "b".
  EXPECT_EQ(m.extra.dump(), R"({"index":1,"name":"b"})");
  auto rec = to_record(r.value());
  ASSERT_TRUE(rec.ok());
  // Absent optional fields are written as null, and the extra members come after the known ones at
  // both levels.
  EXPECT_EQ(rec.value().dump(),
            R"({"id":"r1","object":"chat.completion","created":17,"model":"m","choices":[{"index":0,"message":)"
            R"({"role":"assistant","content":"x","tool_calls":null,"function_call":null,"reasoning_content":null,)"
            R"("index":1,"name":"b"},"finish_reason":null,"stop_reason":null,"logprobs":null}],"usage":null,)"
            R"("system_fingerprint":null,"nvext":{"k":1}})");
  auto plain = read_response(reply_with(R"({"role":"assistant"})"));
  ASSERT_TRUE(plain.ok());
  // Without extra members the field is an empty object, never null, so it can be merged without a
  // check.
  EXPECT_TRUE(plain.value().choices[0].message.extra.is_object());
  EXPECT_TRUE(plain.value().choices[0].message.extra.empty());

  // Extra members are written into the message object itself, so an extra value that is an array
  // has no written form and gives an error.
  auto bad = r.value();
  bad.choices[0].message.extra = Value::array();
  EXPECT_FALSE(to_record(bad).ok());
}

TEST(LlmChunk, ReadRules) {
  // A choice must have its delta, though the delta may be empty and then equals a default one.
  EXPECT_FALSE(read_chunk(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0}]})").ok());
  auto empty_delta = read_chunk(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{}}]})");
  ASSERT_TRUE(empty_delta.ok());
  EXPECT_EQ(empty_delta.value().choices[0].delta, Delta{});
  auto no_index = read_chunk(
      R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"id":"x"}]}}]})");
  ASSERT_TRUE(no_index.ok());
  // A tool call without an index still reads; the field stays unset instead of becoming 0.
  EXPECT_FALSE((*no_index.value().choices[0].delta.tool_calls)[0].index.has_value());
}

// The tail goes behind the choices array and must bring its own leading comma.
std::string chunk(const std::string& delta, const std::string& tail = "") {
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         delta + "}]" + tail + "}";
}

TEST(LlmChunk, OnePassReaderAgreesWithTheTreeReader) {
  // `one_pass`: whether the one-pass reader takes the text itself. Whatever it
  // takes must read exactly as the tree reader reads it; what it declines goes
  // to the tree reader, which gives the result or the error.
  struct Case {
    std::string text;
    bool one_pass;
  };
  const std::vector<Case> cases = {
      {chunk(R"({"content":"t1"})"), true},
      {chunk(R"({"role":"assistant","content":null})"), true},
      {chunk(R"({"content":"caf\u00e9 \"q\" \ud83d\ude00 \n"})"), true},
      {chunk(R"({"reasoning_content":"r","content":""})", R"(,"usage":null,"system_fingerprint":"fp")"), true},
      {chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]})"),
       true},
      {chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":1}"}}],"function_call":null})"), true},
      {chunk(R"({"tool_calls":[{"id":"x","index":null,"extra":[1,{"d":[]}]}]})"), true},
      {R"( {"choices":[{"delta":{},"finish_reason":"stop","index":2,"logprobs":null}],"model":"m","created":9,)"
       R"("object":"o","id":"c","x":{"y":[true,false,null,-1.5e3]}} )",
       true},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[]})", true},
      // Declined: errors, and shapes left to the tree reader.
      {chunk(R"({"content":"t"})", R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"), false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{},"logprobs":{"content":[]}}]})",
       false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0}]})", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{}}],"id":"d"})", false},
      {R"({"id":"c","object":"o","created":-1,"model":"m","choices":[]})", false},
      {R"({"id":"c","object":"o","created":1.0,"model":"m","choices":[]})", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":4294967296,"delta":{}}]})", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"content":5}}]})", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{}},]})", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[]} x)", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[)", false},
      {R"({"i\u0064":"c","object":"o","created":1,"model":"m","choices":[]})", false},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[],"deep":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       false},
      {R"({"id":"\ud800","object":"o","created":1,"model":"m","choices":[]})", false},
  };
  for (const auto& c : cases) {
    auto fast = read_chunk_one_pass(c.text);
    auto tree = read_chunk_tree(c.text);
    auto both = read_chunk(c.text);
    // Checked in both directions: a text that stops being taken would still read correctly through
    // the tree reader, and only this line would show it.
    EXPECT_EQ(fast.has_value(), c.one_pass) << c.text;
    ASSERT_EQ(both.ok(), tree.ok()) << c.text;
    if (tree.ok()) {
      EXPECT_EQ(both.value(), tree.value()) << c.text;
      if (fast) {
        EXPECT_EQ(*fast, tree.value()) << c.text;
      }
    } else {
      // A text the tree reader refuses must be declined by the one-pass reader too, or read_chunk
      // would accept it.
      EXPECT_FALSE(fast.has_value()) << c.text;
      // The error text is the tree reader's, as the one-pass reader only declines and gives no
      // reason.
      EXPECT_EQ(both.error().display(), tree.error().display()) << c.text;
    }
  }
}

TEST(LlmExtractor, ChunksSplitAtEveryByteComeOutWhole) {
  // Braces and brackets inside strings, escaped quotes and a backslash at the end of a string.
  const std::string c1 = chunk(R"({"content":"a } ] { [ \" \\"})");
  const std::string c2 = chunk(R"({"content":"é✓"})");
  // The body mixes a comment line, data with and without a space after the colon, and the done
  // line, whose brackets must not count as a chunk.
  const std::string body = ": comment\n\ndata: " + c1 + "\n\ndata:" + c2 + "\n\ndata: [DONE]\n\n";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    // Three pieces per round, the middle one 0, 1 or 7 bytes long and clamped at the end of the
    // body. Cuts also fall inside the two bytes of é and the three of ✓.
    for (std::size_t cut2 : {cut, std::min(body.size(), cut + 1), std::min(body.size(), cut + 7)}) {
      OpenAIExtractor ex;
      std::vector<ChatCompletionChunk> got;
      for (auto piece : {body.substr(0, cut), body.substr(cut, cut2 - cut), body.substr(cut2)}) {
        // Either piece may complete a chunk, or none, so results are gathered over all pushes.
        if (auto r = ex.push(piece)) got.insert(got.end(), r->begin(), r->end());
      }
      ASSERT_EQ(got.size(), 2u) << "cut at " << cut << "," << cut2;
      EXPECT_EQ(*got[0].choices[0].delta.content, "a } ] { [ \" \\");
      EXPECT_EQ(*got[1].choices[0].delta.content, "é✓");
    }
  }
}

TEST(LlmExtractor, SkipsWhatIsNoChunk) {
  OpenAIExtractor ex;
  // A top-level array of chunks is no chunk and is skipped; a malformed
  // object stops the extractor.
  EXPECT_FALSE(ex.push("data: [" + chunk(R"({"content":"x"})") + "]\n\n").has_value());
  // The skipped array leaves no fault behind: the same extractor reads the next chunk.
  auto r = ex.push("data: " + chunk(R"({"content":"y"})") + "\n\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*(*r)[0].choices[0].delta.content, "y");
  EXPECT_FALSE(ex.push("data: {\"id\": broken}\n\n").has_value());
  EXPECT_TRUE(ex.fault().has_value());
  // A stray quote outside any object hides the brackets after it until the next quote.
  OpenAIExtractor stray;
  // The chunk holds an even number of quotes, so the stray one swaps inside and outside for all of
  // it: each of its braces counts as string text and no object is ever opened.
  EXPECT_FALSE(stray.push(": it\"s\n" + chunk(R"({"content":"z"})")).has_value());
}

TEST(LlmExtractor, AnObjectThatIsNoChunkOrAnEventPastTheLimitStopsIt) {
  struct Case {
    std::string body;
    std::size_t chunks;  // read before the fault
    // Compared as a prefix, so a case may leave out the reader's details. Column 37 in the third
    // fault is the closing brace of that body, where the missing field is noticed.
    std::string fault;
  } cases[] = {
      {"data: " + chunk(R"({"content":"a"})") + "\n\ndata: {\"error\":{\"message\":\"overloaded\",\"code\":529}}\n\n" +
           "data: " + chunk(R"({"content":"b"})") + "\n\n",
       1, "service error: overloaded"},
      {R"({"error":"quota"})", 0, "service error: quota"},
      {R"({"error":{"code":7}})", 0, R"(service error: {"code":7})"},
      {R"({"id":"r","object":"chat.completion"})", 0,
       "error decoding response body: missing field `choices` at line 1 column 37"},
      {"data: {\"choices\": nope}\n\n", 0, "error decoding response body: "},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(64, 'x'), 0,
       "the response body is larger than request limit: 64"},
      {"data: " + chunk(R"({"content":")" + std::string(64, 'x') + R"("})") + "\n\n", 0,
       "the response body is larger than request limit: 64"},
  };
  for (const auto& c : cases) {
    // Fed byte by byte, in sevens and whole: the fault and the number of chunks before it may not
    // depend on how the body is cut.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
      // The limit is picked from the expected text: cases that name a limit of 64 get it, the
      // others the normal one. Both an event never closed and a complete one that is too long must
      // hit it.
      OpenAIExtractor ex(c.fault.find("limit: 64") != std::string::npos ? 64 : kMaxEventBytes);
      std::size_t got = 0;
      for (std::size_t i = 0; i < c.body.size(); i += piece) {
        if (auto r = ex.push(std::string_view(c.body).substr(i, piece))) got += r->size();
      }
      ASSERT_TRUE(ex.fault().has_value()) << c.body;
      EXPECT_EQ(ex.fault()->rfind(c.fault, 0), 0u) << *ex.fault();
      // Chunks read before the fault are still delivered, even from the same push: in the first
      // case "a" counts and "b", behind the error object, does not.
      EXPECT_EQ(got, c.chunks) << c.body;
      // A fault is final: a valid chunk pushed later gives nothing.
      EXPECT_FALSE(ex.push("data: " + chunk(R"({"content":"late"})") + "\n\n").has_value());
    }
  }
  // A chunk without the fields the stream does not use still reads; an event
  // left open is reported.
  OpenAIExtractor ex;
  // One push finishes an event and opens another. The open one is no fault, as more bytes could
  // complete it; inside_event is how a caller learns that the body ended too early.
  auto r = ex.push(R"(data: {"choices":[{"delta":{"content":"kept"}}]})" "\n\ndata: {\"choices\":[");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*(*r)[0].choices[0].delta.content, "kept");
  EXPECT_FALSE(ex.fault().has_value());
  EXPECT_TRUE(ex.inside_event());
}

// What the accumulator did before it followed the text: every fragment read
// the whole arguments again.
struct WholeReading {
  std::optional<std::string> id, name;
  std::string args;
  // Text is gathered even before id and name are known, so the call completes at the first
  // fragment where both are set and the whole text reads as one JSON value.
  std::optional<Value> push(std::optional<std::string> i, std::optional<std::string> n, std::string_view f) {
    if (i) id = std::move(i);
    if (n) name = std::move(n);
    args.append(f);
    if (!id || !name) return std::nullopt;
    return read_json_value(args);
  }
};

TEST(LlmAccumulator, CompletesAtTheSameFragmentAsReadingTheWholeTextEachTime) {
  // Where a text completes can depend on the cut. Given one character at a time, [1,2]] is
  // complete after its fifth, as [1,2]; given whole, the extra bracket makes it unreadable and it
  // never completes. The accumulator must agree in both cases.
  const std::vector<std::string> texts = {
      R"({"a":1,"b":[1,{"c":"x}]"}],"d":"\"{["})",
      R"(  {"q": "w\\"}  )",
      R"([1,2]])",
      R"({} {})",
      R"({"a":})",
      R"("a string \" with [brackets]")",
      "12345",
      "true",
      "tru e",
      R"({"x":"é✓"})",
      "",
      "   ",
      std::string(130, '[') + std::string(130, ']'),
  };
  for (const auto& text : texts) {
    // The last step is longer than the text and so gives it as a single fragment.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, text.size() + 1}) {
      // With a late name the call cannot complete before the final empty fragment, so all of the
      // text is judged at once instead of at its first readable prefix.
      for (bool late_name : {false, true}) {
        StreamToolCallAccumulator acc;
        WholeReading ref;
        std::vector<std::string> parts;
        for (std::size_t i = 0; i < text.size(); i += step) parts.push_back(text.substr(i, step));
        parts.push_back("");  // a delta that only names the call
        for (std::size_t i = 0; i < parts.size(); ++i) {
          const bool last = i + 1 == parts.size();
          std::optional<std::string> id = i == 0 ? std::optional<std::string>("id") : std::nullopt;
          std::optional<std::string> name =
              (late_name ? last : i == 0) ? std::optional<std::string>("f") : std::nullopt;
          auto want = ref.push(id, name, parts[i]);
          auto got = acc.push_delta(0, id, name, parts[i]);
          ASSERT_EQ(got.has_value(), want.has_value()) << text << " step " << step << " fragment " << i;
          if (got) {
            EXPECT_EQ(got->args, *want) << text;
            // A finished call has left the accumulator while the reference still holds its text,
            // so later fragments could not be compared.
            break;
          }
        }
      }
    }
  }
}

TEST(LlmAccumulator, CompletesWhenArgumentsFormJsonAndDrainsTheRest) {
  StreamToolCallAccumulator acc;
  // Id and name are both known, but empty arguments are not yet JSON, so the call stays open.
  EXPECT_FALSE(acc.push_delta(0, "id0", "f", "").has_value());
  EXPECT_FALSE(acc.push_delta(0, std::nullopt, std::nullopt, "{\"a\":").has_value());
  auto done = acc.push_delta(0, std::nullopt, std::nullopt, "1}");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->id, "id0");
  EXPECT_EQ(done->args, (Value{{"a", 1}}));
  // A call already returned by push_delta is not handed out a second time by drain.
  EXPECT_TRUE(acc.drain().empty());

  // No id ever: only drained, with a UUID; unreadable arguments become {}.
  EXPECT_FALSE(acc.push_delta(3, std::nullopt, "g", "{\"x\":1}").has_value());
  // The two open calls differ in what they lack: index 3 has readable arguments but no id, index 1
  // an id but neither a name nor readable arguments.
  EXPECT_FALSE(acc.push_delta(1, "id1", std::nullopt, "{oops").has_value());
  auto drained = acc.drain();
  ASSERT_EQ(drained.size(), 2u);
  // Names are collected in a set so that the test does not rely on the order in which drain
  // returns the calls.
  std::set<std::string> names;
  for (const auto& c : drained) {
    names.insert(c.name);
    if (c.name == "g") {
      EXPECT_EQ(c.id.size(), 36u);
      // In the 36-character UUID form, position 14 follows 8 digits, a dash, 4 digits and a dash;
      // it is the version digit, 4 for a random UUID.
      EXPECT_EQ(c.id[14], '4');
      EXPECT_EQ(c.args, (Value{{"x", 1}}));
    } else {
      EXPECT_EQ(c.id, "id1");
      EXPECT_EQ(c.args, Value::object());
    }
  }
  // The call that never got a name is still drained, with an empty one.
  EXPECT_EQ(names, (std::set<std::string>{"", "g"}));
}

TEST(LlmDoneLine, Table) {
  // The text is judged line by line, and one matching line is enough. The data: prefix is optional
  // and blanks around the marker are dropped, but case counts and nothing else may stand on the
  // line.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data: [DONE]", true},       {"data:[DONE]", true},      {"[DONE]", true},
      {"  data:   [DONE]  \r\n", true}, {"x\ndata: [DONE]\n\n", true}, {"DATA: [DONE]", false},
      {"data: [done]", false},      {"data: [DONE", false},     {"data: [DONE] x", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sse_has_done_signal(text), want) << text;
}

TEST(LlmUtf8, CharacterSplitAcrossPiecesComesOutWhole) {
  const std::string text = "aé✓😀z";
  // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all, which gives 12 cuts; the first and last
  // leave one piece empty.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    core::utf8::Decoder d;
    std::string out = d.push(text.substr(0, cut));
    out += d.push(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
  // Invalid bytes are replaced; a truncated sequence at the very end too.
  core::utf8::Decoder d;
  // E2 9C are the first two bytes of a three-byte character. Cut off by the end they become one
  // replacement character, not two, and only finish can tell that no third byte will come. The
  // literals are split because a b right after \xFF would be read as another hex digit.
  std::string out = d.push("a\xFF" "b\xE2\x9C");
  out += d.finish();
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // C3 needs a continuation byte and the parenthesis is none, so only C3 is replaced and the
  // parenthesis survives.
  EXPECT_EQ(core::utf8::lossy("\xC3(x"), "\xEF\xBF\xBD(x");
}

}  // namespace
