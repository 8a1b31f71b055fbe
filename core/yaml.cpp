/*
 * Turns libfyaml's stream of events into one JSON value. parse checks the encoding, sets up the
 * parser and feeds each event to a Builder, which keeps open collections on a stack and anchored
 * nodes in a map. Completed nodes and alias copies go through finish, which puts them into the
 * innermost open collection or makes them the root. A Fault thrown by the Builder gets its
 * position from the current event, while the parser's own errors are read back from its first
 * printed diagnostic.
 */
#include "core/yaml.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <libfyaml.h>

#include "core/utf8.hpp"

namespace core::yaml {

using json::Error;
using json::Value;

namespace {

// Aliases may copy at most this many nodes, plus kRepeatPerEvent for each
// event read so far: a file that reuses a block a few times passes, an alias
// bomb stops after a few thousand copies.
constexpr std::size_t kRepeatBase = 10000;
constexpr std::size_t kRepeatPerEvent = 100;

Value number(double d) {
  if (!std::isfinite(d)) return nullptr;  // no JSON counterpart
  return d;
}

// An integer beyond every number: unreadable, not null.
struct OutOfRange {};

// For decimal integers that do not fit 64 bits; the double may lose digits. A 1 with 400 zeros
// throws here, whereas the float 1e400 becomes null through number().
Value big_integer(std::string_view s) {
  const double d = std::strtod(std::string(s).c_str(), nullptr);
  if (!std::isfinite(d)) throw OutOfRange{};
  return d;
}

bool all_of(std::string_view s, std::string_view allowed) {
  // std::all_of is true for an empty range, which would let a bare "-" or "+" pass as an integer.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

std::optional<Value> plain_integer(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // "0x" alone is too short for this branch, fails the decimal check and ends up as text. A sign
  // may stand before the prefix: -0x10 is -16.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    if (!all_of(body.substr(2), "0123456789abcdefABCDEF")) return std::nullopt;
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o') {
    if (!all_of(body.substr(2), "01234567")) return std::nullopt;
    base = 8;
    body.remove_prefix(2);
  } else if (!all_of(body, "0123456789")) {
    return std::nullopt;
  }
  std::string digits(body);
  // strtoull reports overflow only through errno and does not reset it on success. The base is
  // passed explicitly, so 010 reads as 10, not as octal.
  errno = 0;
  unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) {
    // plain_float does not match a prefixed number either, so one that is too large stays text.
    if (base != 10) return std::nullopt;
    return big_integer(s);
  }
  if (!negative) return Value(static_cast<std::uint64_t>(magnitude));
  if (magnitude == 0) return Value(static_cast<std::uint64_t>(0));
  // The negative range goes one further than the positive: -9223372036854775808 has magnitude 2^63
  // and still fits. 0 - magnitude wraps in unsigned arithmetic, and the cast gives the negative
  // value. One lower goes to big_integer.
  if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) {
    return Value(static_cast<std::int64_t>(0 - magnitude));
  }
  if (base != 10) return std::nullopt;
  return big_integer(s);
}

std::optional<Value> plain_float(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                                                  "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  // A Value holding null, not an empty optional, which would make plain_scalar go on and keep the
  // text.
  if (std::find(std::begin(kSpecial), std::end(kSpecial), s) != std::end(kSpecial)) return Value(nullptr);
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  // Moves the shared position i past the digits and returns how many there were.
  auto digits = [&] {
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = digits(), frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // "1." and ".5" pass, a lone "." or "-" does not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // The whole text has to match, so 1.2.3 stays text. strtod alone would stop at the second dot
  // and return 1.2.
  if (i != s.size()) return std::nullopt;
  return number(std::strtod(std::string(s).c_str(), nullptr));
}

bool plain_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

Value plain_scalar(std::string_view s) {
  if (plain_null(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers come first because plain_float matches plain digits too and would turn 3 into a
  // double.
  if (auto v = plain_integer(s)) return *v;
  if (auto v = plain_float(s)) return *v;
  return std::string(s);
}

// The view points at text owned by the parser, so whatever outlives the event is copied into a
// std::string.
std::string_view token_text(fy_token* t) {
  if (t == nullptr) return {};
  std::size_t len = 0;
  const char* p = fy_token_get_text(t, &len);
  return p == nullptr ? std::string_view() : std::string_view(p, len);
}

struct Fault {
  std::string message;
  fy_event* at;
};

// A finished node with its size, for the repetition budget, and its nesting
// height, for the depth limit when an alias places it deeper.
struct Node {
  Value value;
  std::size_t nodes = 1;
  int height = 0;
};

// A collection that has started but not ended. Its node gathers children, size and height as they
// finish.
struct Frame {
  Node node;
  bool map = false;
  std::optional<std::string> key;  // a mapping's key waiting for its value
  std::string anchor;
  bool anchored = false;
};

// Holds the state between events. After a Fault it is not meant to be fed again; parse returns at
// once.
class Builder {
 public:
  // Feeds one event; a Fault ends the reading.
  void on_event(fy_event* e) {
    ++events_;
    switch (e->type) {
      case FYET_DOCUMENT_START:
        if (++documents_ > 1) {
          throw Fault{"deserializing from YAML containing more than one document is not supported", e};
        }
        break;
      case FYET_SCALAR: {
        auto& d = e->scalar;
        std::string_view text = token_text(d.value);
        std::string_view tag = token_text(d.tag);
        bool plain = fy_token_scalar_style(d.value) == FYSS_PLAIN;
        // A quoted "true" stays text. Tags other than these two have no effect on the value.
        bool as_text = !plain || tag == "!" || tag == "tag:yaml.org,2002:str";
        if (text.find('\0') != std::string_view::npos) throw Fault{"NUL character in a scalar", e};
        Node n{Value()};
        try {
          // This runs for keys too, so an integer key beyond the range of a double also ends the
          // reading.
          n.value = as_text ? Value(std::string(text)) : plain_scalar(text);
        } catch (const OutOfRange&) {
          throw Fault{"number out of range", e};
        }
        // The key keeps its spelling in the file: 0x10 gives the key "0x10", not "16". An empty
        // plain key or ~ becomes "null".
        std::string key = (plain && !as_text && plain_null(text)) ? std::string("null") : std::string(text);
        // Must come before finish, which moves the node away.
        remember(d.anchor, n);
        finish(std::move(n), std::move(key), e);
        break;
      }
      case FYET_ALIAS: {
        // A collection is stored only at its end, so an alias inside it cannot refer to the
        // collection itself, and no cycle can arise.
        auto found = anchors_.find(std::string(token_text(e->alias.anchor)));
        if (found == anchors_.end()) throw Fault{"unknown anchor", e};
        const Node& src = found->second;
        // The copy brings its own levels below those already open. Without adding both, aliases to
        // nested anchors could build a value deeper than the limit checked in open.
        if (static_cast<int>(stack_.size()) + src.height >= json::kMaxDepth) throw Fault{"recursion limit exceeded", e};
        // Charged before the copy is made, so an oversized copy is refused without being built.
        charge(src.nodes, e);
        Node copy = src;
        // The spelling of an anchored scalar is not kept, so an alias used as a key takes its text
        // from the value: an anchor on 0x10 gives "16".
        std::string key = copy.value.is_string() ? copy.value.get<std::string>() : json::to_string(copy.value);
        finish(std::move(copy), std::move(key), e);
        break;
      }
      case FYET_SEQUENCE_START: open(false, e->sequence_start.anchor, e); break;
      case FYET_MAPPING_START: open(true, e->mapping_start.anchor, e); break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (stack_.empty()) throw Fault{"unbalanced collection end", e};
        Frame f = std::move(stack_.back());
        // The frame leaves the stack first, so that finish sees the parent, or an empty stack for
        // the root.
        stack_.pop_back();
        // The anchor copy has to be taken while f.node still holds its value.
        if (f.anchored) remember_named(std::move(f.anchor), f.node, e);
        std::string key = json::to_string(f.node.value);
        finish(std::move(f.node), std::move(key), e);
        break;
      }
      default: break;
    }
  }

  int documents() const { return documents_; }
  std::optional<Value>& root() { return root_; }

 private:
  void open(bool map, fy_token* anchor, fy_event* e) {
    if (static_cast<int>(stack_.size()) + 1 >= json::kMaxDepth) throw Fault{"recursion limit exceeded", e};
    Frame f;
    f.map = map;
    f.node.value = map ? Value::object() : Value::array();
    if (anchor != nullptr) {
      f.anchored = true;
      f.anchor = std::string(token_text(anchor));
    }
    stack_.push_back(std::move(f));
  }

  void charge(std::size_t nodes, fy_event* e) {
    copied_ += nodes;
    // The total never goes down. After 50 events it may reach 10000 + 100 * 50 = 15000 nodes.
    if (copied_ > kRepeatBase + kRepeatPerEvent * events_) throw Fault{"repetition limit exceeded", e};
  }

  void remember(fy_token* anchor, const Node& n) {
    // An anchor name used again replaces the earlier node, and later aliases get the new one.
    if (anchor != nullptr) anchors_.insert_or_assign(std::string(token_text(anchor)), n);
  }

  void remember_named(std::string name, const Node& n, fy_event* e) {
    charge(n.nodes, e);  // the stored copy counts too
    anchors_.insert_or_assign(std::move(name), n);
  }

  void finish(Node n, std::string key_text, fy_event* e) {
    if (stack_.empty()) {
      if (root_) throw Fault{"unexpected node after the document's root", e};
      root_ = std::move(n.value);
      return;
    }
    Frame& top = stack_.back();
    // Keys count as nodes too: {a: [1]} ends with 4 nodes and height 2.
    top.node.nodes += n.nodes;
    top.node.height = std::max(top.node.height, n.height + 1);
    if (!top.map) {
      top.node.value.push_back(std::move(n.value));
    } else if (!top.key) {
      // In a mapping, finished nodes arrive in turn as key and value. Of a key only its text is
      // kept; its value is dropped.
      top.key = std::move(key_text);
    } else {
      // A repeated key overwrites the earlier value. The reset makes the next node a key again.
      top.node.value[*top.key] = std::move(n.value);
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::map<std::string, Node> anchors_;
  std::optional<Value> root_;
  std::size_t events_ = 0;
  std::size_t copied_ = 0;
  int documents_ = 0;
};

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_unref(d); }
};

Error positioned(std::string message, fy_event* at) {
  Error err{std::move(message)};
  if (at != nullptr) {
    if (const fy_mark* m = fy_event_start_mark(at)) {
      // The marks count from 0, the reported position from 1.
      err.line = static_cast<std::size_t>(m->line) + 1;
      err.column = static_cast<std::size_t>(m->column) + 1;
    }
  }
  return err;
}

// The parser's first error, printed as "<input>:LINE:COL: error: MESSAGE", split
// into message and position.
Error parser_error(std::string_view printed) {
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == ' ')) printed.remove_suffix(1);
  Error err{"invalid YAML"};
  std::size_t sep = printed.find(": ");
  if (sep == std::string_view::npos) return err;
  std::string_view where = printed.substr(0, sep);
  std::string_view message = printed.substr(sep + 2);
  if (message.substr(0, 7) == "error: ") message.remove_prefix(7);
  if (!message.empty()) err.message = std::string(message);
  // The position is the last two ":"-separated numbers before the message.
  std::size_t c = where.rfind(':');
  std::size_t l = c == std::string_view::npos ? c : where.rfind(':', c - 1);
  if (l != std::string_view::npos) {
    auto number = [](std::string_view s) -> std::size_t {
      std::size_t v = 0;
      for (char ch : s) {
        // A result of 0 stands for an unknown position. The cap is tested before multiplying, so v
        // cannot overflow.
        if (ch < '0' || ch > '9' || v > 100000000) return 0;
        v = v * 10 + static_cast<std::size_t>(ch - '0');
      }
      return v;
    };
    err.line = number(where.substr(l + 1, c - l - 1));
    err.column = err.line == 0 ? 0 : number(where.substr(c + 1));
  }
  return err;
}

}  // namespace

Result<Value, Error> parse(std::string_view text) {
  // The parser loops on some invalid byte sequences; YAML texts are UTF-8.
  std::size_t bad = 0;
  if (!utf8::valid(text, &bad)) return Err{Error{fmt::format("invalid UTF-8 at byte {}", bad)}};
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE | FYPCF_DISABLE_MMAP_OPT);
  // The first error's text is kept for the message; nothing is printed.
  std::string first_error;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.user = &first_error;
  // A lambda without captures converts to the C callback type, so the string is reached through
  // `user`. Later messages are dropped.
  dcfg.output_fn = [](fy_diag*, void* user, const char* buf, std::size_t len) {
    auto* out = static_cast<std::string*>(user);
    if (out->empty()) out->assign(buf, len);
  };
  dcfg.level = FYET_ERROR;
  dcfg.colorize = false;
  dcfg.show_source = false;
  // parser_error takes line and column from the printed text, so the position must be shown;
  // colour codes would end up in the message.
  dcfg.show_position = true;
  dcfg.show_type = false;
  dcfg.show_module = false;
  // Declared after first_error and before the parser, so the parser is destroyed first and the
  // string it may report into last.
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return Err{Error{"out of memory"}};
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return Err{Error{"out of memory"}};
  // An empty text still needs a valid pointer.
  static const char kEmpty[] = "";
  if (fy_parser_set_string(parser.get(), text.empty() ? kEmpty : text.data(), text.size()) != 0) {
    return Err{Error{"invalid YAML"}};
  }
  Builder builder;
  fy_parser* p = parser.get();
  while (fy_event* e = fy_parser_parse(p)) {
    try {
      builder.on_event(e);
    } catch (Fault& f) {
      // The position is read from the event, so this must come before the event is freed.
      Error err = positioned(std::move(f.message), e);
      fy_parser_event_free(p, e);
      return Err{std::move(err)};
    }
    fy_parser_event_free(p, e);
  }
  // A null event means either the end or an error, and only this check tells them apart.
  if (fy_parser_get_stream_error(p)) return Err{parser_error(first_error)};
  if (builder.documents() == 0 || !builder.root()) return Err{Error{"EOF while parsing a value"}};
  return std::move(*builder.root());
}

}  // namespace core::yaml
