/*
 * Reads chat completion JSON into typed records and writes full responses back out. A whole
 * response goes through read_response, which parses a tree and rejects the text when a known
 * member has a wrong type. A stream chunk goes through read_chunk, which tries the one-pass reader
 * and falls back to the tree readers when that declines; errors come only from the tree path. The
 * chunk readers drop bad members the stream can do without. The to_record functions at the end
 * write absent optionals as null.
 */
#include "react/llm/vendor/openaicompatible_records.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json_tree.hpp"

namespace react::llm::vendor::openaicompatible {

namespace jt = core::json;
using jt::Node;
using core::Unit;
using JErr = core::json::Error;
template <class T>
using R = core::Result<T, JErr>;

namespace {

// Null gives an empty optional; any other value has to fit a uint32, or the error goes up to the
// caller.
R<std::optional<std::uint32_t>> opt_u32(const Node& n) {
  if (n.is_null()) return std::optional<std::uint32_t>{};
  auto v = TVKO_TRY(jt::as_u32(n));
  return std::optional<std::uint32_t>(v);
}

// Reads an optional member with `read`; null or absent is nothing.
template <class T, class F>
R<Unit> opt_into(std::optional<T>& out, const Node& n, F&& read) {
  // Clearing rather than skipping means a null leaves no older value in out. A value that is
  // present but fails to read is an error here, unlike in lenient_into.
  if (n.is_null()) {
    out.reset();
    return Unit{};
  }
  auto r = read(n);
  if (!r.ok()) return core::Err{std::move(r).error()};
  out = std::move(r).value();
  return Unit{};
}

// A member the run does not need: one that is null or does not read is
// left absent.
template <class T, class F>
void lenient_into(T& out, const Node& n, F&& read) {
  // The error is dropped, so this cannot fail the record. T{} takes the value's place, which is 0
  // for a number and empty for an optional.
  auto r = read(n);
  if (r.ok()) {
    out = std::move(r).value();
  } else {
    out = T{};
  }
}

R<std::optional<std::string>> string_or_nothing(const Node& n) {
  // A number, list or object counts as absent, so a finish_reason of 5, for example, does not fail
  // the chunk.
  if (!n.is_string()) return std::optional<std::string>{};
  return jt::as_opt_string(n);
}

// The record readers run this before walking n, so a list or string fails with an error that names
// the expected record.
R<Unit> need_object(const Node& n, std::string_view what) {
  if (!n.is_object()) return core::Err{jt::invalid_type(n, what)};
  return Unit{};
}

R<PromptTokensDetails> read_details(const Node& n) {
  TVKO_TRY(need_object(n, "struct PromptTokensDetails"));
  PromptTokensDetails d;
  // The walk passes each member's position in this name list as idx, so the names and the idx
  // tests below have to change together. Both counts may be absent, hence no require.
  jt::RecordWalk walk(n, {"audio_tokens", "cached_tokens"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    auto x = TVKO_TRY(opt_u32(v));
    (idx == 0 ? d.audio_tokens : d.cached_tokens) = x;
    return Unit{};
  }));
  return d;
}

R<Usage> read_usage(const Node& n) {
  TVKO_TRY(need_object(n, "struct Usage"));
  Usage u;
  jt::RecordWalk walk(n, {"prompt_tokens", "completion_tokens", "total_tokens", "prompt_tokens_details"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    // The details are a record, so they are handled before the shared number read. Null is
    // accepted; a malformed record fails the usage.
    if (idx == 3) return opt_into(u.prompt_tokens_details, v, read_details);
    auto x = TVKO_TRY(jt::as_u32(v));
    (idx == 0 ? u.prompt_tokens : idx == 1 ? u.completion_tokens : u.total_tokens) = x;
    return Unit{};
  }));
  // Has to follow the walk, which finds out what is present. Positions 0 to 2 are the three
  // counts; the details may be missing.
  TVKO_TRY(walk.require({0, 1, 2}));
  return u;
}

R<LogProbContent> read_logprob_content(const Node& n) {
  TVKO_TRY(need_object(n, "struct LogProbContent"));
  LogProbContent c;
  jt::RecordWalk walk(n, {"token", "logprob", "bytes"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    if (idx == 0) {
      auto s = TVKO_TRY(jt::as_string(v));
      c.token = std::move(s);
    } else if (idx == 1) {
      auto f = TVKO_TRY(jt::as_f32(v));
      c.logprob = f;
    } else {
      // Each element has to read as a uint8, 0 to 255. Null leaves bytes empty, which logprobs_rec
      // later writes as null.
      return opt_into(c.bytes, v, [](const Node& x) { return jt::as_list<std::uint8_t>(x, jt::as_u8); });
    }
    return Unit{};
  }));
  TVKO_TRY(walk.require({0, 1}));
  return c;
}

R<LogProbs> read_logprobs(const Node& n) {
  TVKO_TRY(need_object(n, "struct LogProbs"));
  LogProbs l;
  jt::RecordWalk walk(n, {"content"});
  TVKO_TRY(walk.walk([&](std::size_t, const Node& v) -> R<Unit> {
    return opt_into(l.content, v, [](const Node& x) { return jt::as_list<LogProbContent>(x, read_logprob_content); });
  }));
  return l;
}

R<FunctionCall> read_function(const Node& n) {
  TVKO_TRY(need_object(n, "struct FunctionCall"));
  FunctionCall f;
  jt::RecordWalk walk(n, {"name", "arguments"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    // Either member may be null or missing. The arguments stay raw text and are not parsed here.
    auto s = TVKO_TRY(jt::as_opt_string(v));
    (idx == 0 ? f.name : f.arguments) = std::move(s);
    return Unit{};
  }));
  return f;
}

R<ToolCall> read_tool_call(const Node& n) {
  TVKO_TRY(need_object(n, "struct ToolCall"));
  ToolCall t;
  jt::RecordWalk walk(n, {"id", "type", "function"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    if (idx == 2) {
      auto f = TVKO_TRY(read_function(v));
      t.function = std::move(f);
      return Unit{};
    }
    auto s = TVKO_TRY(jt::as_string(v));
    (idx == 0 ? t.id : t.type) = std::move(s);
    return Unit{};
  }));
  // A finished call needs all three members, in contrast to read_tool_call_delta, where each may
  // be missing because a call arrives in pieces.
  TVKO_TRY(walk.require({0, 1, 2}));
  return t;
}

R<ChatMessage> read_message(const Node& n) {
  TVKO_TRY(need_object(n, "struct ChatMessage"));
  ChatMessage m;
  jt::RecordWalk walk(n, {"role", "content", "tool_calls", "function_call", "reasoning_content"});
  TVKO_TRY(walk.walk(
      [&](std::size_t idx, const Node& v) -> R<Unit> {
        switch (idx) {
          case 0: {
            auto s = TVKO_TRY(jt::as_string(v));
            m.role = std::move(s);
            return Unit{};
          }
          case 1: {
            auto s = TVKO_TRY(jt::as_opt_string(v));
            m.content = std::move(s);
            return Unit{};
          }
          case 2:
            return opt_into(m.tool_calls, v, [](const Node& x) { return jt::as_list<ToolCall>(x, read_tool_call); });
          case 3: return opt_into(m.function_call, v, read_function);
          default: {
            auto s = TVKO_TRY(jt::as_opt_string(v));
            m.reasoning_content = std::move(s);
            return Unit{};
          }
        }
      },
      [&](std::string_view name, const Node& v) -> R<Unit> {
        // Members outside the name list land here, so they survive reading and to_record can write
        // them back.
        m.extra[std::string(name)] = jt::to_value(v);
        return Unit{};
      }));
  // Only the role is required; content may be null or absent, as in a reply that holds nothing but
  // tool calls.
  TVKO_TRY(walk.require({0}));
  return m;
}

R<Choice> read_choice(const Node& n) {
  TVKO_TRY(need_object(n, "struct Choice"));
  Choice c;
  jt::RecordWalk walk(n, {"index", "message", "finish_reason", "stop_reason", "logprobs"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    switch (idx) {
      case 0: {
        auto x = TVKO_TRY(jt::as_u32(v));
        c.index = x;
        return Unit{};
      }
      case 1: {
        auto msg = TVKO_TRY(read_message(v));
        c.message = std::move(msg);
        return Unit{};
      }
      case 2: {
        auto s = TVKO_TRY(jt::as_opt_string(v));
        c.finish_reason = std::move(s);
        return Unit{};
      }
      case 3: {
        auto x = TVKO_TRY(opt_u32(v));
        c.stop_reason = x;
        return Unit{};
      }
      // Strict here: malformed log probabilities fail the whole response, while read_chunk_choice
      // merely drops them.
      default: return opt_into(c.logprobs, v, read_logprobs);
    }
  }));
  TVKO_TRY(walk.require({0, 1}));
  return c;
}

R<ChatCompletionResponse> read_response_node(const Node& n) {
  TVKO_TRY(need_object(n, "struct ChatCompletionResponse"));
  ChatCompletionResponse r;
  jt::RecordWalk walk(n, {"id", "object", "created", "model", "choices", "usage", "system_fingerprint", "nvext"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    switch (idx) {
      case 0:
      case 1:
      case 3: {
        auto s = TVKO_TRY(jt::as_string(v));
        (idx == 0 ? r.id : idx == 1 ? r.object : r.model) = std::move(s);
        return Unit{};
      }
      case 2: {
        auto x = TVKO_TRY(jt::as_u64(v));
        r.created = x;
        return Unit{};
      }
      case 4: {
        auto cs = TVKO_TRY(jt::as_list<Choice>(v, read_choice));
        r.choices = std::move(cs);
        return Unit{};
      }
      case 5: return opt_into(r.usage, v, read_usage);
      case 6: {
        auto s = TVKO_TRY(jt::as_opt_string(v));
        r.system_fingerprint = std::move(s);
        return Unit{};
      }
      default:
        // Kept as a plain JSON value with no check of its shape; null counts as absent.
        if (v.is_null()) r.nvext.reset();
        else r.nvext = jt::to_value(v);
        return Unit{};
    }
  }));
  // Positions 0 to 4 run from id to choices; usage, system_fingerprint and nvext may be missing.
  TVKO_TRY(walk.require({0, 1, 2, 3, 4}));
  return r;
}

R<FunctionCallDelta> read_function_delta(const Node& n) {
  TVKO_TRY(need_object(n, "struct FunctionCallDelta"));
  FunctionCallDelta f;
  jt::RecordWalk walk(n, {"name", "arguments"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    // A fragment may bring the name, a piece of the arguments or both, so neither is required.
    auto s = TVKO_TRY(jt::as_opt_string(v));
    (idx == 0 ? f.name : f.arguments) = std::move(s);
    return Unit{};
  }));
  return f;
}

R<ToolCallDelta> read_tool_call_delta(const Node& n) {
  TVKO_TRY(need_object(n, "struct ToolCallDelta"));
  ToolCallDelta t;
  jt::RecordWalk walk(n, {"index", "id", "type", "function"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    switch (idx) {
      case 0: {
        // Index, id and function are read strictly because they decide which call a fragment
        // belongs to and what it adds: a wrong type fails the chunk instead of mixing up calls.
        // The type below is simply dropped when it is no string.
        auto x = TVKO_TRY(opt_u32(v));
        t.index = x;
        return Unit{};
      }
      case 1: {
        auto s = TVKO_TRY(jt::as_opt_string(v));
        t.id = std::move(s);
        return Unit{};
      }
      case 2: lenient_into(t.type, v, string_or_nothing); return Unit{};
      default: return opt_into(t.function, v, read_function_delta);
    }
  }));
  return t;
}

R<Delta> read_delta(const Node& n) {
  TVKO_TRY(need_object(n, "struct Delta"));
  Delta d;
  jt::RecordWalk walk(n, {"role", "content", "tool_calls", "function_call", "reasoning_content"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    switch (idx) {
      case 2:
        return opt_into(d.tool_calls, v,
                        [](const Node& x) { return jt::as_list<ToolCallDelta>(x, read_tool_call_delta); });
      case 3: return opt_into(d.function_call, v, read_function_delta);
      // A role that is no string is dropped, while content and reasoning_content must be strings
      // or null, since they carry the reply.
      case 0: lenient_into(d.role, v, string_or_nothing); return Unit{};
      default: {
        auto s = TVKO_TRY(jt::as_opt_string(v));
        (idx == 1 ? d.content : d.reasoning_content) = std::move(s);
        return Unit{};
      }
    }
  }));
  return d;
}

R<ChunkChoice> read_chunk_choice(const Node& n) {
  TVKO_TRY(need_object(n, "struct ChunkChoice"));
  ChunkChoice c;
  jt::RecordWalk walk(n, {"index", "delta", "finish_reason", "logprobs"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    switch (idx) {
      // Null, a string or a number too large for uint32 all become 0.
      case 0: lenient_into(c.index, v, [](const Node& x) { return jt::as_u32(x); }); return Unit{};
      case 1: {
        auto d = TVKO_TRY(read_delta(v));
        c.delta = std::move(d);
        return Unit{};
      }
      case 2: lenient_into(c.finish_reason, v, string_or_nothing); return Unit{};
      // read_logprobs returns a plain record that is assigned into the optional. A null fails its
      // need_object test and so leaves the optional empty.
      default: lenient_into(c.logprobs, v, read_logprobs); return Unit{};
    }
  }));
  TVKO_TRY(walk.require({1}));  // the index is not used
  return c;
}

R<ChatCompletionChunk> read_chunk_node(const Node& n) {
  TVKO_TRY(need_object(n, "struct ChatCompletionChunk"));
  ChatCompletionChunk r;
  jt::RecordWalk walk(n, {"id", "object", "created", "model", "choices", "usage"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    switch (idx) {
      case 0:
      case 1:
      case 3:
        lenient_into(idx == 0 ? r.id : idx == 1 ? r.object : r.model, v, [](const Node& x) { return jt::as_string(x); });
        return Unit{};
      case 2: lenient_into(r.created, v, [](const Node& x) { return jt::as_u64(x); }); return Unit{};
      case 4: {
        auto cs = TVKO_TRY(jt::as_list<ChunkChoice>(v, read_chunk_choice));
        r.choices = std::move(cs);
        return Unit{};
      }
      default: lenient_into(r.usage, v, read_usage); return Unit{};
    }
  }));
  // The stream needs only the choices; a chunk whose id, object, created,
  // model or usage is absent, null or unreadable still carries its content.
  TVKO_TRY(walk.require({4}));
  return r;
}

}  // namespace

// Parses the full text into a tree first, so malformed JSON and a wrong shape both come back as
// the same error type.
R<ChatCompletionResponse> read_response(std::string_view text) {
  return read_response_node(TVKO_TRY(jt::parse_tree(text)));
}

// Returns nullopt when the text is not a JSON object or its error member is missing or null.
// {"error":{"message":"busy"}} gives "service error: busy", and so does {"error":"busy"}.
std::optional<std::string> service_error_text(std::string_view text) {
  auto v = jt::parse(text);
  if (!v.ok() || !v.value().is_object()) return std::nullopt;
  const jt::Value& body = v.value();
  auto e = body.find("error");
  if (e == body.end() || e->is_null()) return std::nullopt;
  if (e->is_string()) return "service error: " + e->get<std::string>();
  if (e->is_object()) {
    auto m = e->find("message");
    if (m != e->end() && m->is_string()) return "service error: " + m->get<std::string>();
  }
  // Reached by an error object without a string message, or by a number, list or boolean: the
  // whole value is shown as JSON, so its details are not lost.
  return "service error: " + jt::to_string(*e);
}

// The path that settles what one pass declines; its errors are the ones a caller of read_chunk
// sees.
R<ChatCompletionChunk> read_chunk_tree(std::string_view text) {
  return read_chunk_node(TVKO_TRY(jt::parse_tree(text)));
}

namespace {

// One-pass reading of the common chunk shapes with the reader's pull mode.
// Every step either takes the member as the tree path would or declines
// (returns false); unknown members are skipped as the tree path ignores them.
class OnePass {
 public:
  // The cursor only moves forward here, so one object reads one text once; after a decline the
  // tree path starts over from the text.
  explicit OnePass(std::string_view text) : c_(text) {}

  // False means declined, not malformed: r may then be half filled and has to be thrown away.
  bool chunk(ChatCompletionChunk& r) {
    if (!c_.begin_object()) return false;
    // One bit per known member, bit n for idx n: after id and choices, seen is 0x11.
    unsigned seen = 0;
    std::string_view k;
    while (c_.key(k)) {
      int idx = k == "id" ? 0 : k == "object" ? 1 : k == "created" ? 2 : k == "model" ? 3 : k == "choices" ? 4 : k == "usage" ? 5 : -1;
      if (idx < 0) {
        if (!c_.skip()) return false;
        continue;
      }
      if (!mark(seen, idx)) return false;
      bool ok = true;
      switch (idx) {
        case 0: ok = c_.string(r.id); break;
        // A created that is no plain u64 declines here; the tree path then sets it to 0 if it does
        // not read there either.
        case 1: ok = c_.string(r.object); break;
        case 2: ok = c_.u64(r.created); break;
        case 3: ok = c_.string(r.model); break;
        case 4: ok = choices(r.choices); break;
        default: ok = c_.null(); break;  // a usage record takes the tree path
      }
      if (!ok) return false;
    }
    // Bit 4 is the member the tree path requires as well. finish() is asked instead of ok()
    // because this is the outermost value.
    return c_.finish() && (seen & 0x10) != 0;  // choices; the rest may be absent
  }

 private:
  // A repeated member is declined, which leaves the tree path to decide what a duplicate means.
  // The bit is set before the value is read.
  static bool mark(unsigned& seen, int idx) {
    if (seen & (1u << idx)) return false;  // duplicate
    seen |= 1u << idx;
    return true;
  }

  bool opt_string(std::optional<std::string>& out) {
    // Among JSON values only null begins with n, so one character tells it from a string; any
    // other kind fails in string() and declines.
    if (c_.peek() == 'n') {
      out.reset();
      return c_.null();
    }
    out.emplace();
    return c_.string(*out);
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    // The range test comes before the cast, which would turn 4294967296 into 0. Declining sends
    // such a number to as_u32 on the tree path.
    if (!c_.u64(v) || v > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool choices(std::vector<ChunkChoice>& out) {
    if (!c_.begin_array()) return false;
    while (c_.item()) {
      // The element is added first and filled in place; after a decline it stays half done, and
      // read_chunk_one_pass discards the whole chunk.
      out.emplace_back();
      if (!choice(out.back())) return false;
    }
    // The loop ends when item() returns false, and ok() then tells a proper end from an error.
    return c_.ok();
  }

  bool choice(ChunkChoice& ch) {
    if (!c_.begin_object()) return false;
    unsigned seen = 0;
    std::string_view k;
    while (c_.key(k)) {
      int idx = k == "index" ? 0 : k == "delta" ? 1 : k == "finish_reason" ? 2 : k == "logprobs" ? 3 : -1;
      if (idx < 0) {
        if (!c_.skip()) return false;
        continue;
      }
      if (!mark(seen, idx)) return false;
      bool ok = true;
      switch (idx) {
        case 0: ok = u32(ch.index); break;
        case 1: ok = delta(ch.delta); break;
        case 2: ok = opt_string(ch.finish_reason); break;
        default: ok = c_.null(); break;  // log probabilities take the tree path
      }
      if (!ok) return false;
    }
    return c_.ok() && (seen & 0x2) != 0;  // the delta; the index may be absent
  }

  bool delta(Delta& d) {
    if (!c_.begin_object()) return false;
    unsigned seen = 0;
    std::string_view k;
    while (c_.key(k)) {
      int idx = k == "role" ? 0 : k == "content" ? 1 : k == "tool_calls" ? 2 : k == "function_call" ? 3
              : k == "reasoning_content" ? 4 : -1;
      if (idx < 0) {
        if (!c_.skip()) return false;
        continue;
      }
      if (!mark(seen, idx)) return false;
      bool ok = true;
      switch (idx) {
        case 0: ok = opt_string(d.role); break;
        case 1: ok = opt_string(d.content); break;
        case 2: ok = tool_calls(d.tool_calls); break;
        case 3: ok = function(d.function_call); break;
        default: ok = opt_string(d.reasoning_content); break;
      }
      if (!ok) return false;
    }
    return c_.ok();
  }

  bool tool_calls(std::optional<std::vector<ToolCallDelta>>& out) {
    if (c_.peek() == 'n') {
      // Null and absent both leave the optional empty, whereas an empty array gives an empty list.
      out.reset();
      return c_.null();
    }
    out.emplace();
    if (!c_.begin_array()) return false;
    while (c_.item()) {
      out->emplace_back();
      if (!tool_call(out->back())) return false;
    }
    return c_.ok();
  }

  bool tool_call(ToolCallDelta& t) {
    if (!c_.begin_object()) return false;
    unsigned seen = 0;
    std::string_view k;
    while (c_.key(k)) {
      int idx = k == "index" ? 0 : k == "id" ? 1 : k == "type" ? 2 : k == "function" ? 3 : -1;
      if (idx < 0) {
        if (!c_.skip()) return false;
        continue;
      }
      if (!mark(seen, idx)) return false;
      bool ok = true;
      switch (idx) {
        case 0:
          // The tree path allows a null index here, so null is handled before u32; emplace creates
          // the number that u32 fills.
          if (c_.peek() == 'n') {
            t.index.reset();
            ok = c_.null();
          } else {
            ok = u32(t.index.emplace());
          }
          break;
        case 1: ok = opt_string(t.id); break;
        case 2: ok = opt_string(t.type); break;
        default: ok = function(t.function); break;
      }
      if (!ok) return false;
    }
    return c_.ok();
  }

  bool function(std::optional<FunctionCallDelta>& out) {
    if (c_.peek() == 'n') {
      out.reset();
      return c_.null();
    }
    // f refers to storage inside out, so out must not be reset while the members are being read.
    auto& f = out.emplace();
    if (!c_.begin_object()) return false;
    unsigned seen = 0;
    std::string_view k;
    while (c_.key(k)) {
      int idx = k == "name" ? 0 : k == "arguments" ? 1 : -1;
      if (idx < 0) {
        if (!c_.skip()) return false;
        continue;
      }
      if (!mark(seen, idx) || !opt_string(idx == 0 ? f.name : f.arguments)) return false;
    }
    return c_.ok();
  }

  core::json::Cursor c_;
};

}  // namespace

std::optional<ChatCompletionChunk> read_chunk_one_pass(std::string_view text) {
  ChatCompletionChunk r;
  // r is local, so a declined, partly filled chunk goes no further.
  if (!OnePass(text).chunk(r)) return std::nullopt;
  return r;
}

// Tries the quick path and reads the text again from the start when it declines. Both have to give
// the same chunk for any text the first accepts, so a change to how a member is read belongs in
// both.
R<ChatCompletionChunk> read_chunk(std::string_view text) {
  if (auto r = read_chunk_one_pass(text)) return std::move(*r);
  return read_chunk_tree(text);
}

// ---- writers ---------------------------------------------------------------------

namespace {
using Rec = core::json::Record;

template <class T>
Rec opt(const std::optional<T>& v) {
  // Absent becomes an explicit null. Both arms are spelled as Rec because the conditional needs
  // one common type.
  return v ? Rec(*v) : Rec(nullptr);
}

// JSON has no NaN or infinity, so those become null. Going through text keeps 0.1f as 0.1, where a
// direct widening would give 0.10000000149011612.
Rec f32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The shortest text that reads back as the same float, as a double.
  // The shortest text that reads back as the same float, read as a double.
  std::string text = fmt::format("{}", f);
  // Starts as the plain widening, which stays if from_chars reports an error.
  double d = f;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

Rec logprobs_rec(const LogProbs& l) {
  Rec out = Rec::object();
  // An absent list is written as null, an empty one as an empty array.
  if (!l.content) {
    out["content"] = nullptr;
    return out;
  }
  Rec arr = Rec::array();
  for (const auto& c : *l.content) {
    Rec e = Rec::object();
    e["token"] = c.token;
    e["logprob"] = f32_json(c.logprob);
    if (c.bytes) {
      Rec b = Rec::array();
      for (auto x : *c.bytes) b.push_back(static_cast<unsigned>(x));
      e["bytes"] = std::move(b);
    } else {
      e["bytes"] = nullptr;
    }
    arr.push_back(std::move(e));
  }
  out["content"] = std::move(arr);
  return out;
}

Rec value_rec(const Value& v) { return Rec(v); }
}  // namespace

Rec to_record(const FunctionCall& f) {
  Rec out = Rec::object();
  out["name"] = opt(f.name);
  out["arguments"] = opt(f.arguments);
  return out;
}

// The four members are written in every case, an absent details record as null, so the output has
// a fixed shape.
Rec to_record(const Usage& u) {
  Rec out = Rec::object();
  out["prompt_tokens"] = u.prompt_tokens;
  out["completion_tokens"] = u.completion_tokens;
  out["total_tokens"] = u.total_tokens;
  if (u.prompt_tokens_details) {
    Rec d = Rec::object();
    d["audio_tokens"] = opt(u.prompt_tokens_details->audio_tokens);
    d["cached_tokens"] = opt(u.prompt_tokens_details->cached_tokens);
    out["prompt_tokens_details"] = std::move(d);
  } else {
    out["prompt_tokens_details"] = nullptr;
  }
  return out;
}

// Writes a response back as JSON, the reverse of read_response_node. It fails only when a
// message's extra is neither null nor an object, and then returns the error without the part built
// so far.
core::Result<Rec, std::string> to_record(const ChatCompletionResponse& r) {
  Rec out = Rec::object();
  out["id"] = r.id;
  out["object"] = r.object;
  out["created"] = r.created;
  out["model"] = r.model;
  Rec choices = Rec::array();
  for (const auto& c : r.choices) {
    Rec ch = Rec::object();
    ch["index"] = c.index;
    Rec m = Rec::object();
    m["role"] = c.message.role;
    m["content"] = opt(c.message.content);
    if (c.message.tool_calls) {
      Rec calls = Rec::array();
      for (const auto& t : *c.message.tool_calls) {
        Rec tc = Rec::object();
        tc["id"] = t.id;
        tc["type"] = t.type;
        tc["function"] = to_record(t.function);
        calls.push_back(std::move(tc));
      }
      m["tool_calls"] = std::move(calls);
    } else {
      m["tool_calls"] = nullptr;
    }
    m["function_call"] = c.message.function_call ? to_record(*c.message.function_call) : Rec(nullptr);
    m["reasoning_content"] = opt(c.message.reasoning_content);
    if (c.message.extra.is_object()) {
      // Extra members come after the known ones, so one with the same name would replace it;
      // read_message puts only unlisted names there.
      for (auto it = c.message.extra.begin(); it != c.message.extra.end(); ++it) {
        m[it.key()] = value_rec(it.value());
      }
    } else if (!c.message.extra.is_null()) {
      return core::Err{std::string("message extra is not an object")};
    }
    ch["message"] = std::move(m);
    ch["finish_reason"] = opt(c.finish_reason);
    ch["stop_reason"] = opt(c.stop_reason);
    ch["logprobs"] = c.logprobs ? logprobs_rec(*c.logprobs) : Rec(nullptr);
    choices.push_back(std::move(ch));
  }
  out["choices"] = std::move(choices);
  out["usage"] = r.usage ? to_record(*r.usage) : Rec(nullptr);
  out["system_fingerprint"] = opt(r.system_fingerprint);
  out["nvext"] = r.nvext ? value_rec(*r.nvext) : Rec(nullptr);
  return out;
}

}  // namespace react::llm::vendor::openaicompatible
