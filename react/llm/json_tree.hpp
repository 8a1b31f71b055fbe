// A strict JSON reader that keeps what record readers need and a plain value
// loses: members in text order (duplicates included) and the position after
// every key and value, so record errors can say where reading stopped.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace react::llm::jsontree {

using core::json::Error;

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
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;
  Pos end;        // position after the value
  Pos after_key;  // for a member's value: the position after its key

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

// Reads one value with optional surrounding white space.
core::Result<Node, Error> parse(std::string_view text);
// A tree without positions from a plain value.
Node from_value(const core::json::Value& v);
// The plain value of a tree (duplicate members: the last wins).
core::json::Value to_value(const Node& n);

// Error helpers: the message, positioned at `at` when it has a position.
Error error_at(std::string message, Pos at);
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string unexpected(const Node& n);
Error invalid_type(const Node& n, std::string_view expected);
Error invalid_value(const Node& n, std::string_view expected);

// Typed reads; errors are positioned after the value.
core::Result<std::string, Error> as_string(const Node& n);
core::Result<std::uint64_t, Error> as_u64(const Node& n);
core::Result<std::uint32_t, Error> as_u32(const Node& n);
core::Result<std::uint8_t, Error> as_u8(const Node& n);
core::Result<float, Error> as_f32(const Node& n);

// Walks the members of a record object in text order. Listed members are
// handed to `on_member(index_in_listed, node)`; a listed member seen twice
// fails with "duplicate field `x`"; unlisted members go to `on_other` (may be
// null). Afterwards, `missing(index)` reports the first required member that
// did not occur.
class RecordWalk {
 public:
  RecordWalk(const Node& obj, std::initializer_list<std::string_view> listed) : obj_(obj) {
    for (auto name : listed) {
      if (count_ < listed_.size()) listed_[count_++] = name;
    }
  }

  template <class OnMember, class OnOther>
  core::Result<core::Unit, Error> walk(OnMember&& on_member, OnOther&& on_other) {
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
        if (!r.ok()) return core::Err{std::move(r).error()};
        continue;
      }
      if (seen(idx)) {
        Pos at = obj_.key_end(m);
        return core::Err{error_at("duplicate field `" + std::string(name) + "`", at)};
      }
      seen_ |= 1u << idx;
      auto r = on_member(idx, node);
      if (!r.ok()) return core::Err{std::move(r).error()};
    }
    return core::Unit{};
  }
  template <class OnMember>
  core::Result<core::Unit, Error> walk(OnMember&& on_member) {
    return walk(std::forward<OnMember>(on_member),
                [](std::string_view, const Node&) -> core::Result<core::Unit, Error> { return core::Unit{}; });
  }

  bool seen(std::size_t idx) const { return (seen_ >> idx) & 1u; }
  // "missing field `x`" positioned at the object's end.
  Error missing(std::size_t idx) const;

 private:
  const Node& obj_;
  std::array<std::string_view, 12> listed_{};
  std::size_t count_ = 0;
  std::uint32_t seen_ = 0;
};

}  // namespace react::llm::jsontree
