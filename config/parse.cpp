/*
 * Converts JSON, YAML and TOML text into the same JSON value type and reader failures into
 * ConfigError. parse picks the reader by format. TOML takes a longer path: a scan for excessive
 * nesting runs first, then the reader, then a recursive conversion of its node tree. Reader
 * messages pass through redact_reason, which cuts the parts that may quote the input, before the
 * position is added.
 */
#include "config/parse.hpp"

#include "core/yaml.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace config::parse {

using core::Err;
using core::Result;
using core::json::Value;

namespace {

// Shared with the JSON side, so TOML nesting is held to the same constant.
constexpr int kMaxDepth = core::json::kMaxDepth;

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == ':' || s.back() == '.')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string with_position(std::string reason, std::size_t line, std::size_t column) {
  if (line == 0) return reason;
  return fmt::format("{} at line {} column {}", reason, line, column);
}

// ---- TOML ----------------------------------------------------------------

std::string two(unsigned v) { return fmt::format("{:02}", v); }

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // The fraction is padded to nine digits before trailing zeros are dropped: 50000000 ns becomes
    // "050000000", then "05", so the text ends in ".05".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// The one-key wrapper keeps a TOML date or time distinguishable from a plain string once it is a
// JSON value.
Value datetime_object(std::string text) {
  Value obj = Value::object();
  obj["$__toml_private_datetime"] = std::move(text);
  return obj;
}

Value number(double d) {
  if (!std::isfinite(d)) return nullptr;  // no JSON counterpart
  return d;
}

// Non-negative numbers are handed over as unsigned and negative ones as signed, so the integer
// type depends on the sign.
Value integer(std::int64_t v) {
  if (v >= 0) return static_cast<std::uint64_t>(v);
  return v;
}

// Where a TOML text nests kMaxDepth containers (tables, arrays, inline
// tables; each dotted key segment opens a table), as an offset; nullopt when
// it stays below. The TOML reader recurses once per level, so nesting is
// refused before it sees the text. Malformed texts only need to end here: the
// reader reports them.
std::optional<std::size_t> toml_too_deep(std::string_view t) {
  enum class Mode { Key, Header, Value } mode = Mode::Key;
  struct Open {
    char kind;
    int depth;  // containers around its members
  };
  // Arrays and inline tables still open at the scan position. When it is empty, keys belong to the
  // table named by the last header.
  std::vector<Open> open;
  int table_depth = 1;  // the root table
  int value_depth = 1;
  int segments = 1;
  bool key_seen = false;
  bool header_array = false;
  const std::size_t n = t.size();
  auto outer = [&] { return open.empty() ? table_depth : open.back().depth; };
  // Returns the offset just past the string, so that brackets, dots and '#' inside it are not
  // counted. An unterminated single-line string ends at its newline, which the main loop then
  // sees.
  auto skip_string = [&](std::size_t i) {
    char q = t[i];
    bool triple = i + 2 < n && t[i + 1] == q && t[i + 2] == q;
    i += triple ? 3 : 1;
    while (i < n) {
      // Only double-quoted strings have escapes; in single-quoted ones a backslash is an ordinary
      // character.
      if (q == '"' && t[i] == '\\') {
        i += 2;
        continue;
      }
      if (!triple && t[i] == '\n') return i;
      if (t[i] == q) {
        if (!triple) return i + 1;
        if (i + 2 < n && t[i + 1] == q && t[i + 2] == q) {
          i += 3;
          // Up to two quotes may stand directly before the closing three as content, so a run of
          // five still ends the string here.
          for (int extra = 0; extra < 2 && i < n && t[i] == q; ++extra) ++i;
          return i;
        }
      }
      ++i;
    }
    return n;
  };
  for (std::size_t i = 0; i < n;) {
    char c = t[i];
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    // A newline ends the statement only outside brackets; an array may span lines and must keep
    // its state.
    if (c == '\n' && open.empty()) {
      mode = Mode::Key;
      segments = 1;
      key_seen = false;
    }
    if (c == '"' || c == '\'') {
      if (mode != Mode::Value) key_seen = true;
      i = skip_string(i);
      continue;
    }
    switch (mode) {
      case Mode::Key:
        // A '[' opens a header only at the start of a statement; after '=' it opens an array and
        // is handled in Value mode.
        if (c == '[' && !key_seen && open.empty()) {
          mode = Mode::Header;
          header_array = i + 1 < n && t[i + 1] == '[';
          segments = 1;
          i += header_array ? 2 : 1;
          continue;
        }
        if (c == '.') {
          if (outer() + ++segments - 1 >= kMaxDepth) return i;
        } else if (c == '=') {
          // The last key segment names the value itself and opens no table. For "c.d = 1" below
          // [a.b], the table depth is 3 and there are 2 segments, so the value sits in 3 + 2 - 1 =
          // 4 containers.
          value_depth = outer() + segments - 1;
          mode = Mode::Value;
          segments = 1;
          key_seen = false;
        } else if (c == '}' && !open.empty() && open.back().kind == '{') {
          open.pop_back();
          mode = Mode::Value;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          key_seen = true;
        }
        break;
      case Mode::Header:
        if (c == '.') {
          if (++segments + 1 >= kMaxDepth) return i;
        } else if (c == ']') {
          // The root counts as one, each segment as one, and "[[" adds one for the array around
          // the table: [a.b] gives 3 and [[a.b]] gives 4.
          table_depth = 1 + segments + (header_array ? 1 : 0);
          if (table_depth >= kMaxDepth) return i;
          mode = Mode::Key;
          key_seen = true;  // the rest of the line is not a key
          if (header_array && i + 1 < n && t[i + 1] == ']') ++i;
        }
        break;
      case Mode::Value:
        if (c == '[' || c == '{') {
          // Tested before the push, so the returned offset is that of the bracket which would
          // reach the limit.
          if (value_depth + 1 >= kMaxDepth) return i;
          open.push_back({c, value_depth + 1});
          value_depth += 1;
          if (c == '{') {
            mode = Mode::Key;
            segments = 1;
            key_seen = false;
          }
        } else if ((c == ']' || c == '}') && !open.empty() && open.back().kind == (c == ']' ? '[' : '{')) {
          open.pop_back();
          value_depth = outer();
        } else if (c == ',' && !open.empty()) {
          // Restores the depth for the next element. In an inline table a key follows instead, and
          // its '=' computes the depth anew.
          value_depth = open.back().depth;
          if (open.back().kind == '{') {
            mode = Mode::Key;
            segments = 1;
            key_seen = false;
          }
        }
        break;
    }
    ++i;
  }
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view t, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < t.size(); ++i) {
    if (t[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Recurses once per nesting level; parse_toml runs the depth check first, which bounds this
// recursion as well as the reader's.
Value from_toml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Value obj = Value::object();
      for (auto&& [key, child] : *node.as_table()) obj[std::string(key.str())] = from_toml(child);
      return obj;
    }
    case toml::node_type::array: {
      Value arr = Value::array();
      for (auto&& child : *node.as_array()) arr.push_back(from_toml(child));
      return arr;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return integer(node.as_integer()->get());
    case toml::node_type::floating_point: return number(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: return datetime_object(date_text(node.as_date()->get()));
    case toml::node_type::time: return datetime_object(time_text(node.as_time()->get()));
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      std::string text = date_text(dt.date) + "T" + time_text(dt.time);
      // Without an offset the text stays a local date-time with no suffix, which differs from an
      // offset of zero, written "Z".
      if (dt.offset) {
        int minutes = dt.offset->minutes;
        if (minutes == 0) {
          text += "Z";
        } else {
          char sign = minutes < 0 ? '-' : '+';
          // The sign is taken off before dividing, since / and % would both carry it: -330 minutes
          // gives 5 and 30, written "-05:30".
          int m = std::abs(minutes);
          text += sign + two(static_cast<unsigned>(m / 60)) + ":" + two(static_cast<unsigned>(m % 60));
        }
      }
      return datetime_object(std::move(text));
    }
    default: return nullptr;
  }
}

}  // namespace

// Keeps the fixed wording of a reader's message and drops what may echo the configuration text,
// which could hold secrets. "Error while parsing key-value pair: expected '=', saw 'x'" loses
// everything from ", saw"; "bad value 'abc'" becomes "bad value".
std::string redact_reason(std::string_view reason) {
  std::string_view text = reason;
  for (std::string_view marker : {std::string_view(", saw"), std::string_view(" saw ")}) {
    std::size_t at = text.find(marker);
    if (at != std::string_view::npos) text = text.substr(0, at);
  }
  // A reader's scope prefix ("Error while parsing key-value pair: ") is fixed text.
  std::string_view prefix;
  constexpr std::string_view kScope = "Error while parsing ";
  if (text.substr(0, kScope.size()) == kScope) {
    std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos) {
      prefix = text.substr(0, colon);
      text = text.substr(colon + 2);
    } else {
      prefix = text;
      text = {};
    }
  }
  // Quotes after "expected" hold grammar tokens; elsewhere they (and a value
  // after ": ") may hold the input, so the reason stops there.
  if (text.substr(0, 8) != "expected") {
    std::size_t cut = text.find_first_of("'\"`");
    std::size_t colon = text.find(": ");
    // npos is the largest size_t, so this picks the earlier cut even when only one of the two was
    // found.
    if (colon != std::string_view::npos && colon < cut) cut = colon;
    if (cut != std::string_view::npos) text = text.substr(0, cut);
  }
  text = trim_end(text);
  // If the cuts leave nothing, a fixed phrase stands in so that the error is never blank.
  if (prefix.empty()) return std::string(text.empty() ? std::string_view("invalid input") : text);
  if (text.empty()) return std::string(prefix);
  return std::string(prefix) + ": " + std::string(text);
}

Result<Value, ConfigError> parse_json(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    return Err{ConfigError::Json(with_position(redact_reason(e.message), e.line, e.column))};
  }
  return std::move(parsed).value();
}

Result<Value, ConfigError> parse_yaml(std::string_view text) {
  auto parsed = core::yaml::parse(text);
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    return Err{ConfigError::YamlParse(with_position(redact_reason(e.message), e.line, e.column))};
  }
  return std::move(parsed).value();
}

Result<Value, ConfigError> parse_toml(std::string_view text) {
  // Must come before toml::parse, whose recursion on deep input could exhaust the stack, which the
  // catch below cannot handle.
  if (auto at = toml_too_deep(text)) {
    auto [line, column] = line_column(text, *at);
    return Err{ConfigError::TomlParse(with_position("recursion limit exceeded", line, column))};
  }
  try {
    toml::table table = toml::parse(text);
    return from_toml(table);
  } catch (const toml::parse_error& e) {
    // The reader reports syntax errors by throwing; they are converted here so that callers get a
    // Result.
    const auto& begin = e.source().begin;
    return Err{ConfigError::TomlParse(with_position(redact_reason(e.description()), begin.line, begin.column))};
  }
}

Result<Value, ConfigError> parse(ConfigFormat format, std::string_view text) {
  switch (format) {
    case ConfigFormat::Toml: return parse_toml(text);
    case ConfigFormat::Yaml: return parse_yaml(text);
    case ConfigFormat::Json: return parse_json(text);
  }
  // Reached only for a value outside the enumerators, which is then read as JSON.
  return parse_json(text);
}

}  // namespace config::parse
