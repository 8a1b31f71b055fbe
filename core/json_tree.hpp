// The reader's tree mode, for record readers: members in text order
// (duplicates included) and the position after every key and value, so a
// record error can say where reading stopped. Same syntax, depth and number
// rules as parse().
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace core::json {

struct Pos {
  std::size_t line = 0;  // 0: no position (read from a value, not text)
  std::size_t column = 0;
};

struct Member;

struct Node {
  enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;  // negative integers only
  double d = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;
  Pos end;        // position after the value
  Pos after_key;  // for a member's value: the position after its key
  // A head (parse_record_heads): an array or object kept empty; its text
  // starts at byte `begin`.
  bool shallow = false;
  std::size_t begin = 0;

  // Position after the key of member `m`.
  Pos key_end(std::size_t m) const;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

// An object member; defined apart so that clang with libstdc++ never needs a
// pair of an incomplete Node.
struct Member {
  std::string first;
  Node second;
};

inline Pos Node::key_end(std::size_t m) const { return m < members.size() ? members[m].second.after_key : Pos{}; }

// One value with optional surrounding white space, as a positioned tree.
Result<Node, Error> parse_tree(std::string_view text);
// Record mode, for texts whose unused parts may be large: the record's own
// object or array is read, but only the members named in `fields` are kept
// (at most two of each name: enough to find a duplicate), or the first
// fields.size() + 1 elements, and of each kept value only its head: a scalar
// in full, an array or object empty and shallow. Everything else is checked
// as usual and stepped over without building anything. Same syntax, depth and
// error rules as parse_tree.
Result<Node, Error> parse_record_heads(std::string_view text, std::initializer_list<std::string_view> fields);
// The plain value of a kept value of `text` (a shallow head read in full).
Value value_of(std::string_view text, const Node& n);
// A tree without positions from a plain value.
Node from_value(const Value& v);
// The plain value of a tree (duplicate members: the last wins).
Value to_value(const Node& n);

// The message, positioned at `at` when it has a position.
Error error_at(std::string message, Pos at);
// As unexpected(const Value&).
std::string unexpected(const Node& n);
// Positioned after the value.
Error invalid_type(const Node& n, std::string_view expected);
Error invalid_value(const Node& n, std::string_view expected);

// Typed reads; errors are positioned after the value.
Result<std::string, Error> as_string(const Node& n);
// Null reads as nothing.
Result<std::optional<std::string>, Error> as_opt_string(const Node& n);
Result<bool, Error> as_bool(const Node& n);
Result<std::uint64_t, Error> as_unsigned(const Node& n, std::uint64_t max, std::string_view expected);
Result<std::uint64_t, Error> as_u64(const Node& n);
Result<std::uint32_t, Error> as_u32(const Node& n);
Result<std::uint8_t, Error> as_u8(const Node& n);
Result<float, Error> as_f32(const Node& n);

// An array read element by element with `read`; the first element that fails
// fails the whole list.
template <class T, class F>
Result<std::vector<T>, Error> as_list(const Node& n, F&& read) {
  if (!n.is_array()) return Err{invalid_type(n, "a sequence")};
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) out.push_back(TVKO_TRY(read(item)));
  return out;
}

// Walks the members of a record object in text order. Listed members are
// handed to `on_member(index_in_listed, node)`; a listed member seen twice
// fails with "duplicate field `x`"; unlisted members go to `on_other`.
// Afterwards, `missing(index)` reports a required member that did not occur.
class RecordWalk {
 public:
  RecordWalk(const Node& obj, std::initializer_list<std::string_view> listed) : obj_(obj) {
    for (auto name : listed) {
      if (count_ < listed_.size()) listed_[count_++] = name;
    }
  }

  template <class OnMember, class OnOther>
  Result<Unit, Error> walk(OnMember&& on_member, OnOther&& on_other) {
    for (std::size_t m = 0; m < obj_.members.size(); ++m) {
      const auto& [name, node] = obj_.members[m];
      std::size_t idx = count_;
      for (std::size_t k = 0; k < count_; ++k) {
        if (listed_[k] == name) {
          idx = k;
          break;
        }
      }
      if (idx == count_) {
        auto r = on_other(name, node);
        if (!r.ok()) return Err{std::move(r).error()};
        continue;
      }
      if (seen(idx)) return Err{error_at(duplicate_field(name).message, obj_.key_end(m))};
      seen_ |= 1u << idx;
      auto r = on_member(idx, node);
      if (!r.ok()) return Err{std::move(r).error()};
    }
    return Unit{};
  }
  template <class OnMember>
  Result<Unit, Error> walk(OnMember&& on_member) {
    return walk(std::forward<OnMember>(on_member),
                [](std::string_view, const Node&) -> Result<Unit, Error> { return Unit{}; });
  }

  bool seen(std::size_t idx) const { return (seen_ >> idx) & 1u; }
  // "missing field `x`" positioned at the object's end.
  Error missing(std::size_t idx) const;
  // The first of `required` (listed indexes) that did not occur, as missing().
  Result<Unit, Error> require(std::initializer_list<std::size_t> required) const;

 private:
  const Node& obj_;
  std::array<std::string_view, 12> listed_{};
  std::size_t count_ = 0;
  std::uint32_t seen_ = 0;
};

}  // namespace core::json
