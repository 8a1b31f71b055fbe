/*
 * Cuts a streamed reply into JSON events and puts split tool calls back together. OpenAIExtractor
 * finds bracketed spans across pieces and passes them to read_chunk. StreamToolCallAccumulator
 * gathers the fragments of a call by index and releases it once ArgumentsScan finds its arguments
 * whole; drain gives out what is still pending. Both keep scan state between calls, so pieces have
 * to arrive in order and once.
 */
#include "react/llm/vendor/openaicompatible.hpp"

#include "core/uuid.hpp"

namespace react::llm::vendor::openaicompatible {

// ---- extractor -------------------------------------------------------------------

namespace {

// Why an object event is no chunk: the service's own error text when it sent
// one, else the reader's message.
std::string no_chunk_text(std::string_view span, const core::json::Error& error) {
  if (auto text = service_error_text(span)) return std::move(*text);
  return "error decoding response body: " + error.display();
}

}  // namespace

// Returns the chunks completed by this piece, or nullopt when there are none. Chunks read ahead of
// a failing event are still returned in the same call, so fault() needs a look even after a call
// that gave chunks.
std::optional<std::vector<ChatCompletionChunk>> OpenAIExtractor::push(std::string_view text) {
  if (fault_) return std::nullopt;
  // 1. Drop what no open bracket needs any more.
  if (!open_.empty()) {
    // Positions rise up the stack: the bottom is the earliest. (Scanning the
    // whole stack here made a deep body fed in small pieces quadratic.)
    std::size_t m = open_.front().second;
    if (m > 0) {
      // open_ and scan_pos_ are buffer positions and base_ is the stream position of the buffer's
      // start, so they shift together: with base_ 100 and m 40, base_ becomes 140 and an open
      // bracket at 45 moves to 5.
      buffer_.erase(0, m);
      base_ += m;
      for (auto& o : open_) o.second -= m;
      scan_pos_ = scan_pos_ > m ? scan_pos_ - m : 0;
    }
  } else {
    base_ += buffer_.size();
    buffer_.clear();
    scan_pos_ = 0;
  }
  // 2. Append.
  buffer_.append(text);
  // 3. Scan.
  std::vector<react::utils::Span> spans;
  const char* data = buffer_.data();
  const std::size_t n = buffer_.size();
  for (std::size_t i = scan_pos_; i < n; ++i) {
    char c = data[i];
    // Both flags outlive the call, so a string or an escape cut between two pieces goes on where
    // it stopped, and brackets inside strings are not counted.
    if (escaped_) {
      escaped_ = false;
      continue;
    }
    if (in_string_) {
      // Skip quickly to the next quote or backslash.
      if (c == '"') in_string_ = false;
      else if (c == '\\') escaped_ = true;
      continue;
    }
    switch (c) {
      case '"': in_string_ = true; break;
      case '{':
      case '[': open_.emplace_back(c, i); break;
      case '}':
      case ']': {
        char want = c == '}' ? '{' : '[';
        // A closer that does not match the innermost opener is ignored. Only the outermost pair
        // makes a span, half-open: in data: {"a":[1]} the brace opens at 6 and closes at 14,
        // giving 6 to 15.
        if (!open_.empty() && open_.back().first == want) {
          std::size_t depth = open_.size();
          std::size_t start = open_.back().second;
          open_.pop_back();
          if (depth == 1) spans.push_back({base_ + start, base_ + i + 1, depth});
        }
        break;
      }
      default: break;
    }
  }
  scan_pos_ = n;
  // 4. Read the top-level spans, up to the first that stops the stream.
  std::vector<ChatCompletionChunk> chunks;
  for (const auto& s : spans) {
    if (s.end - s.start > limit_) {
      fault_ = react::llm::http::body_limit_text(limit_);
      break;
    }
    const std::string_view span = std::string_view(buffer_).substr(s.start - base_, s.end - s.start);
    // [DONE] is itself a bracketed span; it does not read as a chunk but starts with '[', so it
    // passes without a fault.
    auto r = read_chunk(span);
    if (r.ok()) {
      chunks.push_back(std::move(r).value());
    } else if (span.front() == '{') {
      fault_ = no_chunk_text(span, r.error());
      break;
    }
  }
  // 5. An event still open past the limit will not be read.
  if (!fault_ && !open_.empty() && buffer_.size() - open_.front().second > limit_) {
    // Ends an oversized event before it closes: with a limit of 10 and the opener at 2, a buffer
    // of 12 still waits and one of 13 stops the stream.
    fault_ = react::llm::http::body_limit_text(limit_);
  }
  if (fault_) {
    open_.clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (chunks.empty()) return std::nullopt;
  return chunks;
}

// ---- tool-call accumulator -----------------------------------------------------------

std::optional<Value> read_json_value(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

namespace {
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A bare scalar longer than this is read only when drained.
constexpr std::size_t kScalarReadBytes = 256;
}  // namespace

// Looks at each new character once, so earlier text is not scanned again. Brackets are counted
// without checking their kind: [} counts as closed and is left to the parser in value() to reject.
void ArgumentsScan::feed(std::string_view more) {
  if (more.empty()) return;
  for (char c : more) {
    switch (phase_) {
      case Phase::Blank:
        if (json_space(c)) break;
        if (c == '{' || c == '[') {
          phase_ = Phase::Container;
          depth_ = 1;
        } else if (c == '"') {
          phase_ = Phase::String;
        } else {
          phase_ = Phase::Scalar;
        }
        break;
      case Phase::Container:
        if (escaped_) {
          escaped_ = false;
        } else if (in_string_) {
          if (c == '"') in_string_ = false;
          else if (c == '\\') escaped_ = true;
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          phase_ = Phase::Closed;
        }
        break;
      case Phase::String:
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') phase_ = Phase::Closed;
        break;
      case Phase::Scalar:
        break;
      case Phase::Closed:
        if (!json_space(c)) phase_ = Phase::Dead;  // something after a whole value never reads
        break;
      case Phase::Dead:
        return;
    }
  }
}

std::optional<Value> ArgumentsScan::value(const std::string& text) {
  switch (phase_) {
    case Phase::Closed:
      // White space after the value changes nothing: read it once.
      if (!read_) {
        // Set whatever the outcome, so a closed text that fails to read is not parsed again on
        // later fragments.
        read_ = true;
        value_ = read_json_value(text);
      }
      return value_;
    case Phase::Scalar:
      // A scalar has no closing character to wait for, so it is parsed on each call; the cap
      // bounds that repeated work.
      if (text.size() <= kScalarReadBytes) return read_json_value(text);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Adds one fragment and returns the call once id, name and readable arguments are all there. With
// the fragments {"a": and 1} the first call gives nothing and the second completes it. A later id
// or name replaces an earlier one.
std::optional<CompletedToolCall> StreamToolCallAccumulator::push_delta(std::uint32_t index,
                                                                       std::optional<std::string> id,
                                                                       std::optional<std::string> name,
                                                                       std::string_view fragment) {
  auto& entry = pending_[index];
  if (id) entry.id = std::move(id);
  if (name) entry.name = std::move(name);
  entry.arguments.append(fragment);
  entry.scan.feed(fragment);
  if (!entry.id || !entry.name) return std::nullopt;
  auto args = entry.scan.value(entry.arguments);
  if (!args) return std::nullopt;
  // Moves out of entry before erase destroys it; a later fragment with this index starts a fresh
  // call.
  CompletedToolCall done{std::move(*entry.name), std::move(*args), std::move(*entry.id)};
  pending_.erase(index);
  return done;
}

// Gives out the pending calls even when incomplete: unreadable arguments become an empty object, a
// missing name an empty string and a missing id a new UUID. Results come in the map's order, not
// sorted by index.
std::vector<CompletedToolCall> StreamToolCallAccumulator::drain() {
  std::vector<CompletedToolCall> out;
  auto taken = std::move(pending_);
  pending_.clear();
  out.reserve(taken.size());
  for (auto& [index, entry] : taken) {
    auto args = read_json_value(entry.arguments);
    out.push_back(CompletedToolCall{entry.name.value_or(std::string()), args ? std::move(*args) : Value::object(),
                                    entry.id ? std::move(*entry.id) : core::uuid::v4()});
  }
  return out;
}

// ---- done line and ids ---------------------------------------------------------------

namespace {
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// The first search only rules out texts quickly. The line test then decides, so [DONE] inside a
// JSON string does not count, while data:[DONE] followed by a carriage return does.
bool sse_has_done_signal(std::string_view text) {
  if (text.find("[DONE]") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = trim(line);
    if (line.size() >= 5 && line.substr(0, 5) == "data:") line = trim(line.substr(5));
    if (line == "[DONE]") return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace react::llm::vendor::openaicompatible
