// JSON core: the dynamic value (objects ordered by key), a strict reader with
// positioned messages, and helpers for reading and writing records.
//
// Messages follow the usual wording of strict JSON readers:
//   "expected value at line 1 column 1", "EOF while parsing an object at line 1 column 2",
//   "trailing characters at line 1 column 5", "recursion limit exceeded at line 1 column 128",
//   "missing field `name`", "duplicate field `name`", "unknown variant `x`, expected `a` or `b`",
//   "invalid type: string \"a\", expected u32".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace core::json {

// Dynamic value: null, bool, u64 / i64 / finite double, string, array, object
// (std::map, so members are ordered by key, byte-wise ascending).
using Value = nlohmann::json;
// Record under construction: members stay in insertion (declaration) order.
using Record = nlohmann::ordered_json;

// Arrays and objects nest at most kMaxDepth - 1 deep: the kMaxDepth-th level fails.
inline constexpr int kMaxDepth = 128;

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the error has no position
  std::size_t column = 0;  // 1-based
  // "{message} at line {line} column {column}", or the bare message without a position.
  std::string display() const;
};

// Strict reader: one value, optional surrounding white space, nothing after it.
// An array or object at nesting level kMaxDepth fails with "recursion limit exceeded".
Result<Value, Error> parse(std::string_view text);
// Same reader for record output, keeping the members in text order.
Result<Record, Error> parse_record(std::string_view text);

// Pull mode of the reader, for record readers on hot paths: walks a text value
// by value with the same syntax rules and depth limit, building no tree. It
// only tells whether each step worked; after a failure (ok() false), read the
// text again with the tree reader to get the positioned message.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  // First byte of the next value after white space, or -1 at the end.
  int peek();
  bool null();                       // consumes `null`
  bool string(std::string& out);     // consumes a string into `out`
  bool u64(std::uint64_t& out);      // consumes an integer in [0, 2^64)
  bool skip();                       // consumes any one value
  bool value(Value& out);            // consumes any one value into `out`
  bool begin_object();
  // Steps to the next member: its key (a view into the text; a key with an
  // escape fails) and the colon. False at the closing brace, or on a failure.
  bool key(std::string_view& name);
  bool begin_array();
  // True before each element; false after the closing bracket, or on a failure.
  bool item();
  bool finish();  // only white space remains
  bool ok() const { return ok_; }

 private:
  bool fail() { return ok_ = false; }
  bool open(char c);
  // Before the next member or element: a comma unless it is the first; false
  // at `close` (or on a failure).
  bool next_in(char close);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool ok_ = true;
  bool first_[kMaxDepth] = {};  // per open level: nothing read in it yet
};

// Writers. Compact: no blanks. Pretty: two-space indentation, ": " after keys.
std::string to_string(const Value& v);
std::string to_string(const Record& v);
std::string to_string_pretty(const Value& v);
std::string to_string_pretty(const Record& v);

// Compact writer that appends one value to a text as it is told, with the same
// escapes and number forms as to_string: records on hot paths write their text
// in one pass instead of building a tree first. Commas and colons are placed
// by the writer; the caller keeps the calls balanced.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // the next call writes its value
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // null when not finite
  void boolean(bool v);
  void null();
  void value(const Value& v);
  void value(const Record& v);

 private:
  void before_value();

  std::string& out_;
  int depth_ = 0;
  bool after_key_ = false;
  bool first_[kMaxDepth + 1] = {true};
};

// ---- record reading ----------------------------------------------------------
// The description of a value in "invalid type" messages: `null`, `boolean true`,
// `integer 5`, `floating point 1.5`, `string "a"`, `sequence`, `map`.
std::string unexpected(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}" (e.g. an integer out of range).
Error invalid_value(const Value& v, std::string_view expected);
// "invalid length {length}, expected {expected}".
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);
Error unknown_field(std::string_view field, const std::vector<std::string_view>& expected);

// Reads the members of a record held in a Value. Each getter fails with the
// messages above; optional getters treat an absent member or null as nullopt.
class Fields {
 public:
  explicit Fields(const Value& object) : obj_(object) {}
  // Fails with invalid_type(v, expecting) unless v is an object.
  static Result<Fields, Error> of(const Value& v, std::string_view expecting);

  const Value* find(std::string_view name) const;
  Result<const Value*, Error> require(std::string_view name) const;

  Result<std::string, Error> string(std::string_view name) const;
  Result<std::optional<std::string>, Error> opt_string(std::string_view name) const;
  Result<bool, Error> boolean(std::string_view name) const;
  Result<std::optional<bool>, Error> opt_boolean(std::string_view name) const;
  Result<std::uint64_t, Error> u64(std::string_view name) const;
  Result<std::optional<std::uint64_t>, Error> opt_u64(std::string_view name) const;
  Result<std::int64_t, Error> i64(std::string_view name) const;
  Result<double, Error> f64(std::string_view name) const;
  Result<std::optional<double>, Error> opt_f64(std::string_view name) const;
  // Any JSON value; absent counts as null.
  Value value_or_null(std::string_view name) const;

 private:
  const Value& obj_;
};

// Typed conversions used by Fields, also usable on their own.
Result<std::string, Error> as_string(const Value& v);
Result<bool, Error> as_bool(const Value& v);
Result<std::uint64_t, Error> as_u64(const Value& v);  // "u64"; also range checks for narrower types
Result<std::int64_t, Error> as_i64(const Value& v);
Result<double, Error> as_f64(const Value& v);
// Integers within [0, max] / [min, max]; e.g. as_unsigned(v, UINT32_MAX, "u32").
// Out of range: invalid_value; not an integer: invalid_type.
Result<std::uint64_t, Error> as_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t, Error> as_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);

}  // namespace core::json
