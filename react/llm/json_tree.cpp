/*
 * Turns JSON text into a tree of nodes that remember where they ended in the source, and turns
 * nodes into typed values or errors that point at that place. Parsing is a single left-to-right
 * recursive descent that stops at the first error, and the cursor it shares across its methods
 * supplies each position. Afterwards the typed readers check a node's kind and range, building
 * their messages from the node and its end position. Two converters carry trees to and from the
 * general JSON value type, which has no positions.
 */
#include "react/llm/json_tree.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace react::llm::jsontree {

namespace {

// The deepest allowed nesting of arrays and objects, which bounds the parser's recursion and so
// its stack use. The outermost container has depth 1, so 128 nested brackets parse and the 129th
// fails.
constexpr int kMaxDepth = 128;

// Good for one run over one text, since the cursor is never rewound. The parsing methods fill a
// node supplied by the caller and return an empty optional on success. On an error that node may
// be half filled, which is harmless because run() then returns only the error.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  core::Result<Node, Error> run() {
    skip_ws();
    Node n;
    if (auto e = value(n, 0)) return core::Err{std::move(*e)};
    skip_ws();
    if (i_ < t_.size()) {
      advance();
      return core::Err{err("trailing characters")};
    }
    return n;
  }

 private:
  // Dispatches on the first character, so callers must have skipped whitespace already. `depth` is
  // the number of containers around this value; array() and object() receive it raised by one and
  // test it against the limit.
  std::optional<Error> value(Node& n, int depth) {
    if (i_ >= t_.size()) return err("EOF while parsing a value");
    char c = t_[i_];
    switch (c) {
      case 'n': return literal("null", n, Node::Kind::Null, false);
      case 't': return literal("true", n, Node::Kind::Bool, true);
      case 'f': return literal("false", n, Node::Kind::Bool, false);
      case '"': {
        advance();
        n.kind = Node::Kind::String;
        if (auto e = string(n.s)) return e;
        n.end = pos();
        return std::nullopt;
      }
      case '[': return array(n, depth + 1);
      case '{': return object(n, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(n);
        advance();
        return err("expected value");
    }
  }

  // Sets the node only once the whole word has matched. Input that ends early, such as `nul`, is
  // reported as end of input, while `nulx` fails at the x. What follows the word is left to the
  // caller, so `nullx` fails there instead.
  std::optional<Error> literal(std::string_view word, Node& n, Node::Kind kind, bool b) {
    for (char w : word) {
      if (i_ >= t_.size()) return err("EOF while parsing a value");
      if (t_[i_] != w) {
        advance();
        return err("expected ident");
      }
      advance();
    }
    n.kind = kind;
    n.b = b;
    n.end = pos();
    return std::nullopt;
  }

  // Checks the JSON grammar by hand first and converts the accepted slice afterwards. The kind
  // follows the spelling and not the value: `1` becomes UInt, `-1` becomes Int, and `1.0` or `1e2`
  // becomes Float even though it is whole.
  std::optional<Error> number(Node& n) {
    std::size_t start = i_;
    bool neg = false;
    if (t_[i_] == '-') {
      neg = true;
      advance();
    }
    if (i_ >= t_.size()) return err("EOF while parsing a value");
    // A leading zero must stand alone before any fraction or exponent. std::from_chars would read
    // `01` as 1, so this rule has to be enforced here.
    if (t_[i_] == '0') {
      advance();
      if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
        advance();
        return err("invalid number");
      }
    } else if (t_[i_] >= '1' && t_[i_] <= '9') {
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') advance();
    } else {
      advance();
      return err("invalid number");
    }
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      advance();
      if (i_ >= t_.size()) return err("EOF while parsing a value");
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) {
        advance();
        return err("invalid number");
      }
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') advance();
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) advance();
      if (i_ >= t_.size()) return err("EOF while parsing a value");
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) {
        advance();
        return err("invalid number");
      }
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') advance();
    }
    std::string_view text = t_.substr(start, i_ - start);
    n.end = pos();
    if (!is_float) {
      if (!neg) {
        std::uint64_t u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc()) {
          n.kind = Node::Kind::UInt;
          n.u = u;
          return std::nullopt;
        }
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) {
          n.kind = Node::Kind::Int;
          n.i = v;
          return std::nullopt;
        }
      }
    }
    // Reached by fractions and exponents, and also by integers too big for 64 bits:
    // 18446744073709551616 is one above the unsigned maximum, so it becomes a Float near
    // 1.8446744073709552e19. A number too large for a double, such as `1e400`, is an error and
    // never an infinity.
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || !std::isfinite(d)) return err("number out of range");
    n.kind = Node::Kind::Float;
    n.d = d;
    return std::nullopt;
  }

  // Reads exactly four hex digits of either case, most significant first. For `00e9` the total
  // goes 0, 0, 14, then 14 * 16 + 9 = 233. Each character is consumed before it is judged, so the
  // error column includes the bad one.
  std::optional<Error> hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return err("EOF while parsing a string");
      char c = t_[i_];
      advance();
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return err("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
  }

  // After the opening quote; consumes the closing quote.
  std::optional<Error> string(std::string& out) {
    // Each round copies a run of plain ASCII in one go, then deals with the one character that
    // stopped it: closing quote, control character, multi-byte sequence or escape.
    out.clear();
    for (;;) {
      std::size_t run = i_;
      while (i_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      // The run holds no newline and no multi-byte character, so its byte count equals its column
      // count and advance() can be bypassed.
      col_ += i_ - run;
      out.append(t_.substr(run, i_ - run));
      if (i_ >= t_.size()) return err("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        advance();
        return std::nullopt;
      }
      if (c < 0x20) {
        advance();
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        char32_t cp = 0;
        std::size_t bad_len = 0;
        // A length of zero means malformed UTF-8, which is refused here and not replaced. A valid
        // sequence is copied byte for byte and counts as one column whatever its length.
        std::size_t len = core::utf8::decode(t_, i_, cp, bad_len);
        if (len == 0) {
          advance();
          return err("invalid unicode code point");
        }
        out.append(t_.substr(i_, len));
        i_ += len;
        ++col_;
        continue;
      }
      // backslash
      advance();
      if (i_ >= t_.size()) return err("EOF while parsing a string");
      char e = t_[i_];
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (auto x = hex4(cp)) return x;
          // A low surrogate may only appear as the second half of a pair, so meeting one first is
          // an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
              if (i_ >= t_.size()) return err("EOF while parsing a string");
              return err("unexpected end of hex escape");
            }
            advance();
            advance();
            std::uint32_t lo;
            if (auto x = hex4(lo)) return x;
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          core::utf8::append(out, cp);
          break;
        }
        default:
          return err("invalid escape");
      }
    }
  }

  std::optional<Error> array(Node& n, int depth) {
    advance();  // [
    if (depth > kMaxDepth) return err("recursion limit exceeded");
    n.kind = Node::Kind::Array;
    skip_ws();
    n.items.reserve(2);
    // The empty array is settled before the loop, so a `]` at the top of a later round can only
    // follow a comma and is reported as a trailing comma.
    if (i_ < t_.size() && t_[i_] == ']') {
      advance();
      n.end = pos();
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (i_ >= t_.size()) return err("EOF while parsing a list");
      if (t_[i_] == ']' && !n.items.empty()) {
        advance();
        return err("trailing comma");
      }
      n.items.emplace_back();
      // The element is parsed in place. The reference stays valid because nested calls append only
      // to the child's own lists, never to this one.
      if (auto e = value(n.items.back(), depth)) return e;
      skip_ws();
      if (i_ >= t_.size()) return err("EOF while parsing a list");
      char c = t_[i_];
      advance();
      if (c == ',') continue;
      if (c == ']') break;
      return err("expected `,` or `]`");
    }
    n.end = pos();
    return std::nullopt;
  }

  // Keeps members in source order, and repeated keys as separate entries, since nothing here looks
  // a key up.
  std::optional<Error> object(Node& n, int depth) {
    advance();  // {
    if (depth > kMaxDepth) return err("recursion limit exceeded");
    n.kind = Node::Kind::Object;
    skip_ws();
    n.members.reserve(4);
    if (i_ < t_.size() && t_[i_] == '}') {
      advance();
      n.end = pos();
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (i_ >= t_.size()) return err("EOF while parsing an object");
      if (t_[i_] == '}' && !n.members.empty()) {
        advance();
        return err("trailing comma");
      }
      if (t_[i_] != '"') {
        advance();
        return err("key must be a string");
      }
      advance();
      std::string key;
      if (auto e = string(key)) return e;
      // Taken right after the key's closing quote, before any whitespace or colon, and stored on
      // the member's value. It survives the value() call below because that call sets individual
      // fields and does not replace the node.
      Pos after_key = pos();
      skip_ws();
      if (i_ >= t_.size()) return err("EOF while parsing an object");
      if (t_[i_] != ':') {
        advance();
        return err("expected `:`");
      }
      advance();
      skip_ws();
      n.members.emplace_back(std::move(key), Node{});
      n.members.back().second.after_key = after_key;
      if (auto e = value(n.members.back().second, depth)) return e;
      skip_ws();
      if (i_ >= t_.size()) return err("EOF while parsing an object");
      char c = t_[i_];
      advance();
      if (c == ',') continue;
      if (c == '}') break;
      return err("expected `,` or `}`");
    }
    n.end = pos();
    return std::nullopt;
  }

  void skip_ws() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') advance();
      else break;
    }
  }
  // Moves one byte and keeps line and column in step; the caller must have checked that input
  // remains. UTF-8 continuation bytes (10xxxxxx) add no column, so columns count characters. A
  // newline moves to column 0 of the next line.
  void advance() {
    if (t_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else if ((static_cast<unsigned char>(t_[i_]) & 0xC0) != 0x80) {
      ++col_;
    }
    ++i_;
  }
  Pos pos() const { return {line_, col_}; }
  Error err(std::string message) const { return Error{std::move(message), line_, col_}; }

  std::string_view t_;
  // i_ is a byte offset, while line_ starts at 1 and col_ is the number of characters already
  // consumed on that line. An error raised after consuming the very first character therefore says
  // column 1.
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
};

}  // namespace

// The text has to stay alive only during the call, as strings are copied into the nodes.
core::Result<Node, Error> parse(std::string_view text) { return Parser(text).run(); }

// Builds the same tree from a value already in memory. There is no source text, so the position
// fields keep their defaults and errors made from these nodes cannot point anywhere useful.
Node from_value(const core::json::Value& v) {
  Node n;
  using T = core::json::Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: n.kind = Node::Kind::Null; break;
    case T::boolean: n.kind = Node::Kind::Bool; n.b = v.get<bool>(); break;
    case T::number_unsigned: n.kind = Node::Kind::UInt; n.u = v.get<std::uint64_t>(); break;
    case T::number_integer: {
      auto x = v.get<std::int64_t>();
      // Non-negative signed integers become UInt, matching what the parser gives for unsigned
      // digits; otherwise as_unsigned() would refuse a 5 merely because it was stored as signed.
      if (x >= 0) {
        n.kind = Node::Kind::UInt;
        n.u = static_cast<std::uint64_t>(x);
      } else {
        n.kind = Node::Kind::Int;
        n.i = x;
      }
      break;
    }
    case T::number_float: n.kind = Node::Kind::Float; n.d = v.get<double>(); break;
    case T::string: n.kind = Node::Kind::String; n.s = v.get<std::string>(); break;
    case T::binary:
    case T::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : v) n.items.push_back(from_value(item));
      break;
    case T::object:
      n.kind = Node::Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.members.emplace_back(it.key(), from_value(it.value()));
      }
      break;
  }
  return n;
}

core::json::Value to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::UInt: return n.u;
    case Node::Kind::Int: return n.i;
    case Node::Kind::Float: return n.d;
    case Node::Kind::String: return n.s;
    case Node::Kind::Array: {
      core::json::Value a = core::json::Value::array();
      for (const auto& item : n.items) a.push_back(to_value(item));
      return a;
    }
    case Node::Kind::Object: {
      core::json::Value o = core::json::Value::object();
      // Assignment by key means that the last of several equal keys wins: `{"a":1,"a":2}` becomes
      // an object whose `a` is 2. Positions are dropped.
      for (const auto& [k, v] : n.members) o[k] = to_value(v);
      return o;
    }
  }
  return nullptr;
}

Error error_at(std::string message, Pos at) { return Error{std::move(message), at.line, at.column}; }

// Describes the found value for the "invalid type" and "invalid value" messages. Scalars show
// their content, containers only their sort.
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.b ? "true" : "false");
    case Node::Kind::UInt: return fmt::format("integer `{}`", n.u);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.i);
    case Node::Kind::Float: {
      std::string s = fmt::format("{}", n.d);
      // A whole double prints without a point, so 1.0 would read `1` and look like an integer; the
      // suffix restores `1.0`. Text with an exponent is left alone, and the `n` in the search set
      // does the same for `inf` and `nan`.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Node::Kind::String: {
      std::string out = "string \"";
      for (char c : n.s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value() is for the right kind outside its range. Both
// point at the end of the value, which for a container is just after its closing bracket.
Error invalid_type(const Node& n, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n.end);
}

Error invalid_value(const Node& n, std::string_view expected) {
  return error_at(fmt::format("invalid value: {}, expected {}", unexpected(n), expected), n.end);
}

core::Result<std::string, Error> as_string(const Node& n) {
  if (n.kind != Node::Kind::String) return core::Err{invalid_type(n, "a string")};
  return n.s;
}

namespace {
// Shared by the unsigned readers. An integer that is negative or above `max` is an invalid value,
// while anything else, including the Float 1.0, is an invalid type. Reading 300 as u8 gives
// "invalid value: integer `300`, expected u8".
core::Result<std::uint64_t, Error> as_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  if (n.kind == Node::Kind::UInt) {
    if (n.u > max) return core::Err{invalid_value(n, name)};
    return n.u;
  }
  if (n.kind == Node::Kind::Int) return core::Err{invalid_value(n, name)};
  return core::Err{invalid_type(n, name)};
}
}  // namespace

core::Result<std::uint64_t, Error> as_u64(const Node& n) {
  return as_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}
core::Result<std::uint32_t, Error> as_u32(const Node& n) {
  auto r = as_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r.ok()) return core::Err{std::move(r).error()};
  // The narrowing loses nothing because the value was already checked against the 32-bit maximum;
  // as_u8() relies on its bound of 255 in the same way.
  return static_cast<std::uint32_t>(r.value());
}
core::Result<std::uint8_t, Error> as_u8(const Node& n) {
  auto r = as_unsigned(n, 255, "u8");
  if (!r.ok()) return core::Err{std::move(r).error()};
  return static_cast<std::uint8_t>(r.value());
}
// Accepts any number kind, rounding to the nearest precision a float can hold: the integer
// 16777217 comes back as 16777216.
core::Result<float, Error> as_f32(const Node& n) {
  switch (n.kind) {
    case Node::Kind::UInt: return static_cast<float>(n.u);
    case Node::Kind::Int: return static_cast<float>(n.i);
    case Node::Kind::Float: return static_cast<float>(n.d);
    default: return core::Err{invalid_type(n, "f32")};
  }
}

// An absent field has no position of its own, so the error points at the end of the enclosing
// object. `idx` picks the field's name from listed_.
Error RecordWalk::missing(std::size_t idx) const {
  return error_at("missing field `" + std::string(listed_[idx]) + "`", obj_.end);
}

}  // namespace react::llm::jsontree
