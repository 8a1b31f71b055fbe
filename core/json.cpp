/*
 * Turns JSON text into values, records or trees that carry positions, and writes values back as
 * text. One recursive-descent Reader does the parsing; the small overloads for setting, adding and
 * starting containers decide what gets built, so plain values, trees and a mode that builds
 * nothing share one grammar and one set of messages. Cursor pulls items one at a time and borrows
 * a Reader at its own offset for strings, numbers and whole values, so its calls must follow the
 * nesting of the text and end with finish. Writer and TextWriter share the string and number
 * formatting. On top sit the typed conversions, which word a mismatch as an error; those on tree
 * nodes also give the position where the value ended.
 */
#include "core/json.hpp"
#include "core/json_tree.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace core::json {

namespace {

// ---- messages --------------------------------------------------------------

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingChars = "trailing characters";
// Covers three cases: a trailing surrogate that comes first, a leading one followed by an ordinary
// escape, and a leading one followed by another leading one.
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
// For a leading surrogate whose next two characters are not a backslash and a u.
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursion = "recursion limit exceeded";

// Takes an int so that the -1 which peek gives at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case, or -1 for any other byte; hex4 relies on the -1 to
// notice a bad digit.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line (from 1) and column (characters, from 0 at a line's start) after the
// first `index` bytes: a character counts once its first byte is passed; an
// invalid sequence counts as the one U+FFFD it decodes to. Reads forward from
// the last answer, so a reader asking in text order pays once for the text.
class Locator {
 public:
  explicit Locator(std::string_view text) : s_(text) {}

  Pos at(std::size_t index) {
    // Going backwards means counting again from the start. The test uses last_ rather than at_,
    // because an index inside a multi-byte character leaves at_ beyond it, and a slightly larger
    // index is still answered correctly from there.
    if (index < last_) *this = Locator(s_);
    last_ = index;
    while (at_ < index && at_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[at_]);
      if (b == '\n') {
        ++line_;
        column_ = 0;
        ++at_;
        continue;
      }
      // Counted before decoding, so a multi-byte character is one column however many bytes it
      // has.
      ++column_;
      if (b < 0x80) {
        ++at_;
        continue;
      }
      char32_t cp = 0;
      std::size_t bad = 0;
      const std::size_t n = utf8::decode(s_, at_, cp, bad);
      // A result of 0 marks an invalid sequence, and bad then holds how many bytes to step over.
      at_ += n != 0 ? n : bad;
    }
    return {line_, column_};
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;    // start of the next character not yet counted
  std::size_t last_ = 0;  // the last index asked for
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// How the reader builds its output: a plain value or record, or a tree.
template <class J, class T>
void set(J& out, T&& v) {
  out = std::forward<T>(v);
}
// The Node overloads are chosen over the template for exactly these argument types. Another type,
// such as a plain int, would match the template better, so callers cast to std::uint64_t or
// std::int64_t first.
void set(Node& n, std::nullptr_t) { n.kind = Node::Kind::Null; }
void set(Node& n, bool b) {
  n.kind = Node::Kind::Bool;
  n.b = b;
}
void set(Node& n, std::uint64_t u) {
  n.kind = Node::Kind::UInt;
  n.u = u;
}
// Holds negative numbers alone: the reader and from_value both store integers from zero up as
// UInt, and as_unsigned on a node refuses an Int without looking at its value.
void set(Node& n, std::int64_t i) {
  n.kind = Node::Kind::Int;
  n.i = i;
}
void set(Node& n, double d) {
  n.kind = Node::Kind::Float;
  n.d = d;
}
void set(Node& n, std::string&& s) {
  n.kind = Node::Kind::String;
  n.s = std::move(s);
}

template <class J>
void start_array(J& out) {
  out = J::array();
}
void start_array(Node& n) { n.kind = Node::Kind::Array; }
template <class J>
J& add_item(J& out) {
  // The reference holds until the next item is added, so an element must be filled completely
  // before another is asked for, as array() does.
  out.push_back(J());
  return out.back();
}
Node& add_item(Node& n) { return n.items.emplace_back(); }

template <class J>
void start_object(J& out) {
  out = J::object();
}
void start_object(Node& n) { n.kind = Node::Kind::Object; }

// Skip mode: a value is checked and stepped over; nothing is built.
struct Skipped {};
template <class T>
void set(Skipped&, T&&) {}
void start_array(Skipped&) {}
// Nested values can share the one sink, since nothing is stored in it.
Skipped& add_item(Skipped& s) { return s; }
void start_object(Skipped&) {}
// A repeated key keeps its first place and takes the later value; a tree
// keeps both.
template <class J>
J& add_member(J& out, std::string&& key, Pos) {
  // This may be the value of an earlier member with the same key. set, start_array and
  // start_object assign over it, so nothing of the earlier value remains.
  return out[std::move(key)];
}
// Members stay in text order, repeated keys included, each with the position just after its key's
// closing quote, so that code walking the tree can still see a duplicate and say where it is.
Node& add_member(Node& n, std::string&& key, Pos after_key) {
  Member& m = n.members.emplace_back(Member{std::move(key), Node{}});
  m.second.after_key = after_key;
  return m.second;
}
Skipped& add_member(Skipped& s, std::string&&, Pos) { return s; }

// ---- reader ----------------------------------------------------------------

// Recursive descent over the bytes of the text. A position is the line and
// the character count after the last consumed byte; an error found on a byte
// only peeked at counts that byte as consumed (capped at the end of the text).
// In tree mode every value gets the position after it.
template <class J>
class Reader {
  // Cursor calls the private parsing steps and reads the offset back. The instantiations are
  // friends of each other so that skip_value can pass depth and offset to a skipping reader and
  // take back its error.
  friend class core::json::Cursor;
  template <class>
  friend class Reader;

 public:
  // Starting at an offset keeps the whole text in view, so error positions still count from its
  // beginning.
  explicit Reader(std::string_view text, std::size_t at = 0) : s_(text), i_(at) {}

  // Record mode (tree only): inside the record's own object or array, keep
  // only the members named in `fields` (at most two of each name) or the first
  // fields.size() + 1 elements, and of those only their heads.
  void keep_heads(std::initializer_list<std::string_view> fields) {
    // The list is copied, but its elements are views: the names they point at must outlive the
    // run.
    fields_ = fields;
    heads_ = true;
  }

  // One member of a record from the current offset (one level deep), nothing
  // after it checked.
  std::optional<J> run_member() {
    // One level counts as used already, because the member lies inside its record. The depth limit
    // is thus reached at the same place as in a read from the top.
    remaining_depth_ = kMaxDepth - 1;
    J v;
    if (!value(v)) return std::nullopt;
    return v;
  }

  Result<J, Error> run() {
    J v;
    if (!value(v)) return Err{std::move(err_)};
    // Whitespace may follow the value; any other byte is an error.
    if (skip_ws() >= 0) {
      fail_peek(kTrailingChars);
      return Err{std::move(err_)};
    }
    return v;
  }

 private:
  // Bytes are widened through unsigned char, so the byte 0xFF reads as 255 and cannot be confused
  // with the -1 that means the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  // Leaves the offset on the byte it returns, which is still to be consumed.
  int skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // Outside tree mode this is the one place that uses the locator, so text without errors pays
  // nothing for counting lines and columns.
  Error error_at(std::size_t index, const char* message) {
    const Pos at = loc_.at(index);
    return Error{message, at.line, at.column};
  }
  // Error after consuming the offending byte (or at the end of the text).
  bool fail(const char* message) {
    err_ = error_at(i_, message);
    return false;
  }
  // Error at the byte that was only peeked.
  bool fail_peek(const char* message) {
    err_ = error_at(std::min(s_.size(), i_ + 1), message);
    return false;
  }

  // The first letter is already consumed. Whatever follows the word is left to the caller: in
  // "nullx" the word passes and the x is then reported as trailing characters.
  bool ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      const int c = next();
      if (c < 0) return fail(kEofValue);
      if (c != static_cast<unsigned char>(*p)) return fail(kExpectedIdent);
    }
    return true;
  }

  bool value(J& out) {
    if (!value_here(out)) return false;
    // Taken before any whitespace after the value is skipped, so it marks the value's own end.
    if constexpr (std::is_same_v<J, Node>) out.end = loc_.at(i_);
    return true;
  }

  bool value_here(J& out) {
    const int c = skip_ws();
    switch (c) {
      case -1:
        return fail_peek(kEofValue);
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        set(out, nullptr);
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        set(out, true);
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        set(out, false);
        return true;
      case '-':
        // number() expects the sign to be consumed and steps back one byte to include it when it
        // converts a double.
        ++i_;
        return number(false, out);
      case '"': {
        ++i_;
        std::string str;
        if (!string(str)) return false;
        set(out, std::move(str));
        return true;
      }
      case '[':
      case '{': {
        // The bracket that would bring the count to 0 is refused, so at most kMaxDepth - 1
        // containers can be open at once. This bounds the recursion, and Cursor::open applies the
        // same limit.
        if (--remaining_depth_ == 0) return fail_peek(kRecursion);
        ++i_;
        const bool ok = c == '[' ? array(out) : object(out);
        // Given back after the container so that siblings do not add up; only nesting uses depth.
        ++remaining_depth_;
        return ok;
      }
      default:
        // The digit is not consumed here, because number() reads it as its first.
        if (is_digit(c)) return number(true, out);
        return fail_peek(kExpectedValue);
    }
  }

  // Before each element or member of an open array or object.
  enum class Step { Item, End, Failed };
  Step stop(const char* message) {
    fail_peek(message);
    return Step::Failed;
  }
  // Handles the comma before an item as well as the closing bracket, and leaves the offset on the
  // item's first byte. `first` is true until the first item is met, which is why no comma is
  // expected there.
  Step step(char close, bool& first, const char* eof_message, const char* comma_message) {
    int c = skip_ws();
    if (c == close) {
      ++i_;
      return Step::End;
    }
    if (c < 0) return stop(eof_message);
    // A comma before the first item is not consumed: in "[,1]" the step passes, and value() then
    // fails on the comma with "expected value".
    if (c == ',' && !first) {
      ++i_;
      c = skip_ws();
    } else if (first) {
      first = false;
    } else {
      return stop(comma_message);
    }
    // Reached with the closing bracket only after a comma, as in "[1,]", since an empty container
    // has returned above.
    if (c == close) return stop(kTrailingComma);
    // The text ended after a comma, so it is a value that is missing, not the end of the list.
    if (c < 0) return stop(kEofValue);
    return Step::Item;
  }

  // Inside the record's own array or object in record mode.
  bool at_record_level() const { return heads_ && remaining_depth_ == kMaxDepth - 1; }

  bool array(J& out) {
    start_array(out);
    bool first = true;
    std::size_t count = 0;
    for (;;) {
      const Step s = step(']', first, kEofList, kExpectedListCommaOrEnd);
      // Turns the two ways of stopping into the result: true at the closing bracket, false when
      // step has recorded an error.
      if (s != Step::Item) return s == Step::End;
      if constexpr (std::is_same_v<J, Node>) {
        if (at_record_level()) {
          // With two fields the counts 0, 1 and 2 pass, so three elements are kept. The third
          // shows that the array is too long, and later ones are checked but not stored.
          if (!(count++ <= fields_.size() ? head(add_item(out)) : skip_value())) return false;
          continue;
        }
      }
      if (!value(add_item(out))) return false;
    }
  }

  // Steps over one value, building nothing.
  bool skip_value() {
    // A second reader over the same text, from the same offset, so that its errors carry positions
    // in the whole text.
    Reader<Skipped> r(s_, i_);
    // The depth already used carries over; otherwise a skipped value could nest deeper than a
    // built one.
    r.remaining_depth_ = remaining_depth_;
    Skipped sink;
    if (!r.value(sink)) {
      err_ = std::move(r.err_);
      return false;
    }
    // Continue just after the skipped value.
    i_ = r.i_;
    return true;
  }

  // A scalar in full; an array or object checked, stepped over and kept empty,
  // marked shallow with the offset where its text starts.
  bool head(Node& out) {
    const int c = skip_ws();
    // The end of the text also takes this way, and value() then reports it.
    if (c != '[' && c != '{') return value(out);
    // skip_ws has moved to the opening bracket, so this offset is exactly where value_of can start
    // reading again.
    const std::size_t begin = i_;
    if (!skip_value()) return false;
    out.kind = c == '[' ? Node::Kind::Array : Node::Kind::Object;
    out.shallow = true;
    out.begin = begin;
    out.end = loc_.at(i_);
    return true;
  }

  bool object(J& out) {
    start_object(out);
    bool first = true;
    for (;;) {
      const Step s = step('}', first, kEofObject, kExpectedObjectCommaOrEnd);
      if (s != Step::Item) return s == Step::End;
      // step has skipped the whitespace already, so the key must start at this very byte.
      int c = peek();
      if (c != '"') return fail_peek(kKeyMustBeString);
      ++i_;
      std::string key;
      if (!string(key)) return false;
      Pos after_key;
      // Just after the closing quote, before any whitespace or colon.
      if constexpr (std::is_same_v<J, Node>) after_key = loc_.at(i_);
      c = skip_ws();
      if (c < 0) return fail_peek(kEofObject);
      if (c != ':') return fail_peek(kExpectedColon);
      ++i_;
      if constexpr (std::is_same_v<J, Node>) {
        if (at_record_level()) {
          // Counts the members already kept under this key. Keeping a second one makes a duplicate
          // visible to whoever walks the record; a third adds nothing and is skipped, which limits
          // the tree to twice the listed names.
          std::size_t seen = 0;
          bool listed = false;
          for (const auto f : fields_) listed = listed || f == key;
          for (const auto& m : out.members) seen += m.first == key ? 1 : 0;
          // The key is moved only on the branch that keeps it. Members that are not kept still go
          // through the full syntax check.
          if (!(listed && seen < 2 ? head(add_member(out, std::move(key), after_key)) : skip_value())) return false;
          continue;
        }
      }
      if (!value(add_member(out, std::move(key), after_key))) return false;
    }
  }

  // Four hex digits; on a bad digit the error is at the fourth one.
  bool hex4(std::uint32_t& n) {
    // The offset never passes the end, so the subtraction cannot wrap. Too few bytes count as a
    // string cut off, even if one of them is no hex digit.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail(kEofString);
    }
    n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_val(static_cast<unsigned char>(s_[i_ + k]));
      if (v < 0) ok = false;
      // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9. A bad digit counts as
      // 0 so the loop can run on to the fourth.
      n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    i_ += 4;
    return ok || fail(kInvalidEscape);
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    // A trailing surrogate has no meaning without a leading one before it.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
    // Outside the surrogate range the four digits are a whole code point.
    if (n < 0xD800 || n > 0xDBFF) {
      utf8::append(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char want : {'\\', 'u'}) {
      const int c = peek();
      if (c < 0) return fail(kEofString);
      // Consumed before it is compared, so the error position includes the offending byte.
      ++i_;
      if (c != want) return fail(kEndOfHexEscape);
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
    // Each half carries ten bits. D83D followed by DE00 gives 0x3D shifted by ten, 0xF400, plus
    // 0x200, plus 0x10000, which is 0x1F600.
    utf8::append(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // After the opening quote.
  bool string(std::string& out) {
    // Start of the run not yet copied. Plain bytes are appended in one piece when an escape or the
    // closing quote ends the run.
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        // Bytes from 0x80 up pass through unchecked here; the whole string is validated once at
        // its end.
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return fail(kEofString);
      const char b = s_[i_];
      if (b == '"') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        // Checks everything in `out`, so callers hand in an empty string. An error is placed after
        // the closing quote, not at the bad byte.
        if (!utf8::valid(out)) return fail(kInvalidCodePoint);
        return true;
      }
      if (b == '\\') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        const int e = next();
        switch (e) {
          case -1: return fail(kEofString);
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default: return fail(kInvalidEscape);
        }
        // The next run begins after the escape, whose decoded form is already in `out`.
        start = i_;
        continue;
      }
      // Consumes the control character so the position counts it: a raw newline in a string is
      // reported at column 0 of the next line.
      ++i_;
      return fail(kControlChar);
    }
  }

  // After the optional minus sign. Integers that fit stay integers; the rest
  // become doubles.
  bool number(bool positive, J& out) {
    // The conversion to double reads the text again from here, with the minus sign included.
    const std::size_t start = positive ? i_ : i_ - 1;
    const int first = next();
    if (first < 0) return fail(kEofValue);
    std::uint64_t significand = 0;
    bool overflow = false;
    bool nonzero = false;  // any non-zero digit before the exponent
    std::size_t int_digits = 1;
    if (first == '0') {
      // A leading zero must stand alone, so 01 is refused while 0, 0.1 and 0e1 go on.
      if (is_digit(peek())) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      nonzero = true;
      while (is_digit(peek())) {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, so the sum never wraps. After 1844674407370955161 a further 5
        // still fits, giving the largest 64-bit number, while a 6 sets overflow and the
        // significand stays as it was.
        if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + d;
        // Counted after an overflow too, since the range check below needs the full number of
        // digits.
        ++int_digits;
        ++i_;
      }
    } else {
      return fail(kInvalidNumber);
    }
    // An integer too long for 64 bits is read as a double instead of being refused.
    bool is_float = overflow;
    std::size_t frac_leading_zeros = 0;
    if (peek() == '.') {
      ++i_;
      is_float = true;
      // A point needs at least one digit after it, so "1." is an error.
      if (!is_digit(peek())) return fail_peek(peek() < 0 ? kEofValue : kInvalidNumber);
      bool seen_nonzero = false;
      while (is_digit(peek())) {
        if (s_[i_] != '0') seen_nonzero = nonzero = true;
        // Zeros between the point and the first other digit: 2 for 0.001. They tell the size of a
        // number whose integer part is 0.
        if (!seen_nonzero) ++frac_leading_zeros;
        ++i_;
      }
    }
    long long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      is_float = true;
      bool negative_exp = false;
      // Consumes the sign when there is one; at least one digit must follow either way.
      if (peek() == '+' || peek() == '-') negative_exp = next() == '-';
      const int d = next();
      if (d < 0) return fail(kEofValue);
      if (!is_digit(d)) return fail(kInvalidNumber);
      exponent = d - '0';
      while (is_digit(peek())) {
        const int digit = s_[i_] - '0';
        ++i_;
        // Tested before the digit is added: 214748364 can still take a 7 but not an 8.
        if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
          // An exponent beyond 32 bits: infinity fails at once, zero reads on.
          if (nonzero && !negative_exp) return fail(kNumberOutOfRange);
          while (is_digit(peek())) ++i_;
          // The exponent keeps the digits gathered so far. The value itself comes from from_chars,
          // which reads the complete text.
          break;
        }
        exponent = exponent * 10 + digit;
      }
      if (negative_exp) exponent = -exponent;
    }
    if (!is_float) {
      // Integers from zero up are unsigned. A negative zero becomes the double -0.0, as an integer
      // would lose its sign. Down to -2^63 the negation is done in unsigned arithmetic, where it
      // is well defined even for 2^63, and then cast: 5 becomes 2^64 - 5, which is -5. Anything
      // lower becomes a double.
      if (positive) {
        set(out, significand);
      } else if (significand == 0) {
        set(out, -0.0);
      } else if (significand <= (std::uint64_t{1} << 63)) {
        set(out, static_cast<std::int64_t>(0 - significand));
      } else {
        set(out, -static_cast<double>(significand));
      }
      return true;
    }
    double d = 0;
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    // from_chars does not depend on the locale, unlike strtod, so the decimal separator is a point
    // whatever the program has set.
    const auto [ptr, ec] = std::from_chars(b, e, d);
    // This code is the same for too large and too small, so the power of ten is estimated to tell
    // them apart. 1e400 gives 1 + 400, above 0, and fails; 1e-400 gives 1 - 400 and reads as zero.
    if (ec == std::errc::result_out_of_range) {
      // Overflow fails; underflow reads as zero.
      const long long magnitude =
          (significand != 0 || first != '0' ? static_cast<long long>(int_digits)
                                            : -static_cast<long long>(frac_leading_zeros)) +
          exponent;
      if (magnitude > 0) return fail(kNumberOutOfRange);
      // The sign survives the underflow, so -1e-400 reads as -0.0.
      d = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != e) {
      return fail(kInvalidNumber);
    }
    if (!std::isfinite(d)) return fail(kNumberOutOfRange);
    set(out, d);
    return true;
  }

  std::string_view s_;
  // The next byte to consume, at most the size of the text.
  std::size_t i_ = 0;
  // How many containers may still open, plus one, because the opening that reaches 0 is refused.
  int remaining_depth_ = kMaxDepth;
  // Built from s_, which must therefore be declared before it.
  Locator loc_{s_};
  // Meaningful only after a parsing step has returned false.
  Error err_;
  std::vector<std::string_view> fields_;
  bool heads_ = false;
};

// ---- pull mode -------------------------------------------------------------

}  // namespace

// After a failure it answers as if the text had ended, so the reading calls that follow fail too.
// A caller can therefore make a series of calls and look at the outcome once.
int Cursor::peek() {
  if (!ok_) return -1;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

bool Cursor::null() {
  // The comparison is false when fewer than four bytes are left, as substr stops at the end.
  if (peek() != 'n' || s_.substr(i_, 4) != "null") return fail();
  i_ += 4;
  return true;
}

bool Cursor::string(std::string& out) {
  if (peek() != '"') return fail();
  // The string is decoded by the reader that parse uses, started after the opening quote; the
  // cursor moves only when that succeeds.
  Reader<Value> r(s_, i_ + 1);
  out.clear();
  if (!r.string(out)) return fail();
  i_ = r.i_;
  return true;
}

bool Cursor::u64(std::uint64_t& out) {
  const int c = peek();
  if (!is_digit(c)) return fail();
  Reader<Value> r(s_, i_);
  Value v;
  // Starting at a digit rules out a minus sign. 1.0, 1e3 and integers beyond 64 bits are read as
  // doubles, so the type test refuses them.
  if (!r.number(true, v) || !v.is_number_unsigned()) return fail();
  out = v.get<std::uint64_t>();
  i_ = r.i_;
  return true;
}

bool Cursor::skip() {
  if (peek() < 0) return fail();
  Reader<Skipped> r(s_, i_);
  // Containers opened through the cursor count towards the limit, so a value is accepted here at
  // the same depth as in a full parse.
  r.remaining_depth_ = kMaxDepth - depth_;
  Skipped v;
  if (!r.value(v)) return fail();
  i_ = r.i_;
  return true;
}

bool Cursor::value(Value& out) {
  if (peek() < 0) return fail();
  Reader<Value> r(s_, i_);
  // As in skip, the depth already open reduces what the value may use.
  r.remaining_depth_ = kMaxDepth - depth_;
  if (!r.value(out)) return fail();
  i_ = r.i_;
  return true;
}

bool Cursor::open(char c) {
  if (peek() != static_cast<unsigned char>(c) || depth_ + 1 >= kMaxDepth) return fail();
  ++i_;
  // The new level has had no item yet, so next_in will not ask for a comma before its first.
  first_[depth_++] = true;
  return true;
}

// Moves to the next item of the innermost container. False means either that the container was
// closed or that reading failed; finish() tells a caller which it was in the end.
bool Cursor::next_in(char close) {
  int c = peek();
  // Also fails when nothing has been opened, so first_ is not read below its start.
  if (c < 0 || depth_ == 0) return fail();
  if (c == static_cast<unsigned char>(close)) {
    ++i_;
    --depth_;
    return false;
  }
  bool& first = first_[depth_ - 1];
  if (!first) {
    if (c != ',') return fail();
    ++i_;
    c = peek();
    if (c == static_cast<unsigned char>(close)) return fail();  // trailing comma
  }
  first = false;
  // After a comma the text may have ended; otherwise the cursor now stands on the item's first
  // byte.
  return c >= 0 || fail();
}

bool Cursor::begin_object() { return open('{'); }
bool Cursor::begin_array() { return open('['); }
// For use as a loop condition: each true must be followed by reading exactly one value, or the
// next call meets that value instead of a comma.
bool Cursor::item() { return next_in(']'); }

// Reads a key up to and including its colon, leaving the cursor before the value. The name is not
// decoded, so a key written with an escape fails, even where parse would accept it.
bool Cursor::key(std::string_view& name) {
  if (!next_in('}')) return false;
  if (s_[i_] != '"') return fail();
  const std::size_t start = ++i_;
  while (i_ < s_.size()) {
    const auto b = static_cast<unsigned char>(s_[i_]);
    if (b == '"') break;
    if (b == '\\' || b < 0x20) return fail();
    ++i_;
  }
  if (i_ == s_.size()) return fail();
  // A view into the text, with no copy: it is good for as long as the text is.
  name = s_.substr(start, i_ - start);
  ++i_;
  // The validity check comes first, then peek passes over whitespace before the colon.
  if (!utf8::valid(name) || peek() != ':') return fail();
  ++i_;
  return true;
}

// True only if no call failed, each opened container was closed and nothing but whitespace is
// left. Results gathered before this should not be relied on until it has returned true.
bool Cursor::finish() { return ok_ && depth_ == 0 && peek() < 0; }

namespace {

// ---- writer ----------------------------------------------------------------

// Shortest round-trip text of a finite double, laid out like ryu:
// 1.0, 0.7, 1e16, 1.5e-7, 0.0001.
void write_double(std::string& out, double v) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Looks at the sign bit, not at v < 0, so that negative zero comes out as -0.0.
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back as the same double; only
  // their layout is changed below.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = 0; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over together with the e.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // How many zeros the digits need to reach the units place; negative when some of them belong
  // after the point.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // 1500 has the digits 15 and exponent 3, so kk is 4 and k is 2: 15, then 00, then .0. The .0
    // makes the text read back as a double, not an integer.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 12.5 has the digits 125 and kk 2, so the point goes after the second digit.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.0001 has the digit 1 and kk -3, which puts three zeros after the point. 0.00001 is the
    // smallest power of ten written this way.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.5e-7 has the digits 15 and kk -6, so the exponent written is -7. A single digit gets no
    // point, as in 1e16.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

template <class I>
void write_int(std::string& out, I v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Quotes and escapes a string; invalid UTF-8 is written as U+FFFD.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // A run of printable ASCII other than the quote and the backslash goes
    // out in one append.
    std::size_t end = i;
    while (end < s.size()) {
      const auto c = static_cast<unsigned char>(s[end]);
      // Stopping at 0x80 leaves multi-byte characters to the decoder below.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++end;
    }
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char32_t cp = 0;
      std::size_t bad = 0;
      const std::size_t n = utf8::decode(s, i, cp, bad);
      if (n == 0) {
        out += utf8::kReplacement;
        i += bad;
      } else {
        // Valid characters beyond ASCII are copied as they are, not turned into escapes.
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          // Two zeros and the byte's two hex digits: 0x1F is written as 001f after the u.
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <class J>
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // Appends to `out` and calls itself for nested values, so the recursion is as deep as the value.
  void write(const J& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out += "null";
        break;
      case nlohmann::detail::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::detail::value_t::number_integer:
        write_int(out, v.template get<std::int64_t>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        write_int(out, v.template get<std::uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float:
        write_double(out, v.template get<double>());
        break;
      case nlohmann::detail::value_t::string:
        write_string(out, v.template get_ref<const std::string&>());
        break;
      case nlohmann::detail::value_t::binary: {
        out.push_back('[');
        bool first = true;
        // Binary data is written as an array of numbers, on one line even in pretty mode.
        for (const auto byte : v.get_binary()) {
          if (!first) out.push_back(',');
          first = false;
          write_int(out, static_cast<unsigned>(byte));
        }
        out.push_back(']');
        break;
      }
      case nlohmann::detail::value_t::array: {
        if (v.empty()) {
          // An empty container stays on one line in pretty mode too, so it returns before the
          // separator and close helpers.
          out += "[]";
          break;
        }
        out.push_back('[');
        ++level_;
        bool first = true;
        for (const auto& e : v) {
          separator(first);
          write(e);
        }
        // Lowered before closing, so the bracket lines up with the line that opened the container.
        --level_;
        close(']');
        break;
      }
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        ++level_;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          separator(first);
          write_string(out, it.key());
          out += pretty_ ? ": " : ":";
          write(it.value());
        }
        --level_;
        close('}');
        break;
      }
    }
  }

  // Public so that TextWriter can swap its own buffer in and out.
  std::string out;

 private:
  // Called before each element: a comma from the second one on, then in pretty mode a new line
  // indented by two spaces for each level.
  void separator(bool& first) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty_) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
  }
  void close(char c) {
    if (pretty_) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    out.push_back(c);
  }

  bool pretty_;
  int level_ = 0;
};

template <class J>
std::string write(const J& v, bool pretty) {
  Writer<J> w(pretty);
  w.write(v);
  // A member of a local is not moved by itself on return, so the move is spelled out.
  return std::move(w.out);
}

// Joins names for a message: `a` alone, `a` or `b` for two, and "one of" with commas from three
// on. An empty list would give no names at all, so callers deal with that case first.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

}  // namespace

std::string Error::display() const {
  // Lines count from 1, so 0 marks an error that has no position, such as one from converting a
  // value already parsed.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Result<Value, Error> parse(std::string_view text) { return Reader<Value>(text).run(); }
Result<Record, Error> parse_record(std::string_view text) { return Reader<Record>(text).run(); }

// Writes the comma a value or key needs before it. A value straight after its key needs none, as
// the key has written both the comma and the colon.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0 && !first_[depth_]) out_.push_back(',');
  first_[depth_] = false;
}

void TextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // The level is raised first, so slot 0 belongs to the top level and each container has the slot
  // of its own depth.
  first_[++depth_] = true;
}

void TextWriter::end_object() {
  // The outer level's flag was cleared when this object began, so whatever follows it gets a
  // comma.
  --depth_;
  out_.push_back('}');
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_[++depth_] = true;
}

void TextWriter::end_array() {
  --depth_;
  out_.push_back(']');
}

void TextWriter::key(std::string_view name) {
  before_value();
  write_string(out_, name);
  out_.push_back(':');
  // Tells the next value to follow the colon directly; one value must be written before another
  // key.
  after_key_ = true;
}

void TextWriter::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}

void TextWriter::u64(std::uint64_t v) {
  before_value();
  write_int(out_, v);
}

void TextWriter::i64(std::int64_t v) {
  before_value();
  write_int(out_, v);
}

void TextWriter::f64(double v) {
  before_value();
  write_double(out_, v);
}

void TextWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::value(const Value& v) {
  before_value();
  Writer<Value> w(false);
  // Lends the buffer to the writer so the value is appended in place. It must be swapped back
  // afterwards, or the text written so far would go with the writer.
  w.out.swap(out_);
  w.write(v);
  w.out.swap(out_);
}

void TextWriter::value(const Record& v) {
  before_value();
  Writer<Record> w(false);
  w.out.swap(out_);
  w.write(v);
  w.out.swap(out_);
}

std::string to_string(const Value& v) { return write(v, false); }
std::string to_string(const Record& v) { return write(v, false); }
std::string to_string_pretty(const Value& v) { return write(v, true); }
std::string to_string_pretty(const Record& v) { return write(v, true); }

// ---- record reading ----------------------------------------------------------

namespace {
std::string unexpected_float(double d) {
  std::string f;
  write_double(f, d);
  // write_double has put null for a number that is not finite, and a message should name the
  // actual value.
  if (f == "null") f = std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  return fmt::format("floating point `{}`", f);
}
}  // namespace

std::string unexpected(const Value& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::detail::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::detail::value_t::number_float:
      return unexpected_float(v.get<double>());
    case nlohmann::detail::value_t::string:
      return "string " + utf8::debug_quote(v.get_ref<const std::string&>());
    case nlohmann::detail::value_t::binary:
      return "byte array";
    case nlohmann::detail::value_t::array:
      return "sequence";
    case nlohmann::detail::value_t::object:
      return "map";
  }
  return "null";
}

namespace {
std::string invalid_type_text(const std::string& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value_text(const std::string& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
}  // namespace

// A parsed value does not remember where it stood, so this error has no position; the overload for
// tree nodes adds one.
Error invalid_type(const Value& v, std::string_view expected) { return Error{invalid_type_text(unexpected(v), expected)}; }

Error invalid_value(const Value& v, std::string_view expected) {
  return Error{invalid_value_text(unexpected(v), expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}

Error missing_field(std::string_view name) { return Error{fmt::format("missing field `{}`", name)}; }

Error duplicate_field(std::string_view name) { return Error{fmt::format("duplicate field `{}`", name)}; }

Error unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return Error{fmt::format("unknown variant `{}`, there are no variants", variant)};
  return Error{fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected))};
}

Error unknown_field(std::string_view field, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return Error{fmt::format("unknown field `{}`, there are no fields", field)};
  return Error{fmt::format("unknown field `{}`, expected {}", field, one_of(expected))};
}

Result<std::string, Error> as_string(const Value& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

Result<bool, Error> as_bool(const Value& v) {
  if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

Result<std::uint64_t, Error> as_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  // Tested before the signed case because is_number_integer is true for unsigned numbers as well.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return Err{invalid_value(v, expected)};
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is checked before the cast, which would turn -1 into the largest 64-bit number.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return Err{invalid_value(v, expected)};
    return static_cast<std::uint64_t>(n);
  }
  // A double ends up here even if it is whole: 1.0 is an invalid type, whereas an integer out of
  // range is an invalid value.
  return Err{invalid_type(v, expected)};
}

Result<std::int64_t, Error> as_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared while still unsigned: for as_i64, 9223372036854775808 is above the maximum and is
    // refused instead of wrapping to a negative number.
    if (n > static_cast<std::uint64_t>(std::max<std::int64_t>(max, 0))) return Err{invalid_value(v, expected)};
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return Err{invalid_value(v, expected)};
    return n;
  }
  return Err{invalid_type(v, expected)};
}

Result<std::uint64_t, Error> as_u64(const Value& v) {
  return as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t, Error> as_i64(const Value& v) {
  return as_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<double, Error> as_f64(const Value& v) {
  // Integers are accepted as well; those too long for a double's 53 bits are rounded.
  if (!v.is_number()) return Err{invalid_type(v, "f64")};
  return v.get<double>();
}

// ---- Fields --------------------------------------------------------------------

Result<Fields, Error> Fields::of(const Value& v, std::string_view expecting) {
  if (!v.is_object()) return Err{invalid_type(v, expecting)};
  return Fields(v);
}

const Value* Fields::find(std::string_view name) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(name);
  return it == obj_.end() ? nullptr : &*it;
}

// A member that is present but null counts as found; the conversion that follows decides about it.
Result<const Value*, Error> Fields::require(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return Err{missing_field(name)};
  return v;
}

namespace {
// An optional member: absent or null gives nullopt, otherwise `conv`.
template <class T>
Result<std::optional<T>, Error> optional_member(const Value* v, Result<T, Error> (*conv)(const Value&)) {
  if (!v || v->is_null()) return std::optional<T>();
  // A member of the wrong type is still an error, not an empty result.
  auto r = conv(*v);
  if (!r.ok()) return Err{std::move(r).error()};
  return std::optional<T>(std::move(r).value());
}
}  // namespace

// Null is not taken for absent here, unlike in the opt_ forms: it is found, and as_string then
// refuses it as an invalid type.
Result<std::string, Error> Fields::string(std::string_view name) const { return as_string(*TVKO_TRY(require(name))); }
Result<std::optional<std::string>, Error> Fields::opt_string(std::string_view name) const {
  return optional_member(find(name), as_string);
}
Result<bool, Error> Fields::boolean(std::string_view name) const { return as_bool(*TVKO_TRY(require(name))); }
Result<std::optional<bool>, Error> Fields::opt_boolean(std::string_view name) const {
  return optional_member(find(name), as_bool);
}
Result<std::uint64_t, Error> Fields::u64(std::string_view name) const { return as_u64(*TVKO_TRY(require(name))); }
Result<std::optional<std::uint64_t>, Error> Fields::opt_u64(std::string_view name) const {
  return optional_member(find(name), as_u64);
}
Result<std::int64_t, Error> Fields::i64(std::string_view name) const { return as_i64(*TVKO_TRY(require(name))); }
Result<double, Error> Fields::f64(std::string_view name) const { return as_f64(*TVKO_TRY(require(name))); }
Result<std::optional<double>, Error> Fields::opt_f64(std::string_view name) const {
  return optional_member(find(name), as_f64);
}

// Gives the same answer for an absent member and one that is null; use find to tell them apart.
Value Fields::value_or_null(std::string_view name) const {
  const Value* v = find(name);
  return v ? *v : Value();
}

// ---- tree mode -----------------------------------------------------------------

Result<Node, Error> parse_tree(std::string_view text) { return Reader<Node>(text).run(); }

Result<Node, Error> parse_record_heads(std::string_view text, std::initializer_list<std::string_view> fields) {
  Reader<Node> r(text);
  // Must come before run, which would otherwise build the whole tree.
  r.keep_heads(fields);
  return r.run();
}

// `text` must be the text the node was parsed from, because a shallow node keeps only an offset
// into it.
Value value_of(std::string_view text, const Node& n) {
  if (!n.shallow) return to_value(n);
  // This stretch passed the same checks, with the same depth left, when it was skipped, so reading
  // it again from that text succeeds.
  auto v = Reader<Value>(text, n.begin).run_member();
  return v ? std::move(*v) : Value();
}

// The nodes get no positions, as a value has none to give.
Node from_value(const Value& v) {
  Node n;
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: break;
    case T::boolean: set(n, v.get<bool>()); break;
    case T::number_unsigned: set(n, v.get<std::uint64_t>()); break;
    case T::number_integer: {
      const auto x = v.get<std::int64_t>();
      // Keeps to the reader's rule that Int holds negative numbers, since a value built in code
      // may hold a signed 5.
      if (x >= 0) set(n, static_cast<std::uint64_t>(x));
      else set(n, x);
      break;
    }
    case T::number_float: set(n, v.get<double>()); break;
    // The Node overload takes an rvalue string, hence the explicit copy.
    case T::string: set(n, std::string(v.get_ref<const std::string&>())); break;
    case T::binary:  // its bytes, as the writer writes them
      start_array(n);
      for (const auto byte : v.get_binary()) set(n.items.emplace_back(), std::uint64_t{byte});
      break;
    case T::array:
      start_array(n);
      for (const auto& item : v) n.items.push_back(from_value(item));
      break;
    case T::object:
      start_object(n);
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), from_value(it.value())});
      break;
  }
  return n;
}

// Positions are dropped. A shallow container would come out empty, so nodes from
// parse_record_heads go through value_of.
Value to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::UInt: return n.u;
    case Node::Kind::Int: return n.i;
    case Node::Kind::Float: return n.d;
    case Node::Kind::String: return n.s;
    case Node::Kind::Array: {
      Value a = Value::array();
      for (const auto& item : n.items) a.push_back(to_value(item));
      return a;
    }
    case Node::Kind::Object: {
      Value o = Value::object();
      // Among repeated keys the later value wins, as it does in parse.
      for (const auto& [k, v] : n.members) o[k] = to_value(v);
      return o;
    }
  }
  return nullptr;
}

Error error_at(std::string message, Pos at) { return Error{std::move(message), at.line, at.column}; }

std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.b);
    case Node::Kind::UInt: return fmt::format("integer `{}`", n.u);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.i);
    case Node::Kind::Float: return unexpected_float(n.d);
    case Node::Kind::String: return "string " + utf8::debug_quote(n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "null";
}

// The position is the value's end: in {"a":"x"} a complaint about "x" points to column 8.
Error invalid_type(const Node& n, std::string_view expected) {
  return error_at(invalid_type_text(unexpected(n), expected), n.end);
}

Error invalid_value(const Node& n, std::string_view expected) {
  return error_at(invalid_value_text(unexpected(n), expected), n.end);
}

Result<std::string, Error> as_string(const Node& n) {
  if (!n.is_string()) return Err{invalid_type(n, "a string")};
  return n.s;
}

Result<std::optional<std::string>, Error> as_opt_string(const Node& n) {
  if (n.is_null()) return std::optional<std::string>();
  if (!n.is_string()) return Err{invalid_type(n, "a string")};
  return std::optional<std::string>(n.s);
}

Result<bool, Error> as_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) return Err{invalid_type(n, "a boolean")};
  return n.b;
}

Result<std::uint64_t, Error> as_unsigned(const Node& n, std::uint64_t max, std::string_view expected) {
  if (n.kind == Node::Kind::UInt) {
    if (n.u > max) return Err{invalid_value(n, expected)};
    return n.u;
  }
  // An Int is negative, so it has the right type but cannot be in range.
  if (n.kind == Node::Kind::Int) return Err{invalid_value(n, expected)};
  return Err{invalid_type(n, expected)};
}

Result<std::uint64_t, Error> as_u64(const Node& n) {
  return as_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t, Error> as_u32(const Node& n) {
  // The range is checked first, so the cast loses nothing.
  return static_cast<std::uint32_t>(TVKO_TRY(as_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

Result<std::uint8_t, Error> as_u8(const Node& n) {
  // 256 is refused as an invalid value rather than cut down to 0.
  return static_cast<std::uint8_t>(TVKO_TRY(as_unsigned(n, 255, "u8")));
}

Result<float, Error> as_f32(const Node& n) {
  switch (n.kind) {
    // Integers beyond 24 bits may be rounded: 16777217 becomes 16777216.
    case Node::Kind::UInt: return static_cast<float>(n.u);
    case Node::Kind::Int: return static_cast<float>(n.i);
    case Node::Kind::Float: return static_cast<float>(n.d);
    default: return Err{invalid_type(n, "f32")};
  }
}

Error RecordWalk::missing(std::size_t idx) const {
  // An absent field has no place of its own, so the error points to the end of the object.
  return error_at(missing_field(listed_[idx]).message, obj_.end);
}

Result<Unit, Error> RecordWalk::require(std::initializer_list<std::size_t> required) const {
  // Checked in the order given, so with several fields missing the first one listed is reported.
  for (auto idx : required) {
    if (!seen(idx)) return Err{missing(idx)};
  }
  return Unit{};
}

}  // namespace core::json
