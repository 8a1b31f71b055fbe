// Result<T, E>: a value or an error, the return type of every fallible operation.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "core/panic.hpp"

namespace core {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // Anything a T can be made from (e.g. std::nullopt for an optional value).
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) && {
    return ok() ? std::get<0>(std::move(v_)) : T(std::forward<U>(fallback));
  }

  // Maps the error into another component's error kind.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::get<0>(std::move(v_));
    return Err{f(std::get<1>(std::move(v_)))};
  }

 private:
  void check_ok() const {
    if (!ok()) throw Panic("called value() on an error result");
  }
  void check_err() const {
    if (ok()) throw Panic("called error() on a value result");
  }
  std::variant<T, E> v_;
};

// Result<void, E> spelled with an empty value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Result<Unit, E>;

inline Unit ok() { return {}; }

}  // namespace core

// Propagates the error of a Result expression out of the enclosing function
// (not a coroutine); evaluates to the value otherwise.
#define TVKO_TRY(expr)                                             \
  ({                                                               \
    auto&& tvko_try_r_ = (expr);                                   \
    if (!tvko_try_r_.ok()) return ::core::Err{std::move(tvko_try_r_).error()}; \
    std::move(tvko_try_r_).value();                                \
  })
