// Runs a task to its end from a test thread (any result type).
#pragma once

#include <optional>

#include "core/runtime.hpp"

namespace llm_test {

template <class T>
core::rt::Task<std::optional<T>> as_optional(core::rt::Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(core::rt::Task<T> task) {
  return std::move(*core::rt::block_on(as_optional(std::move(task))));
}

}  // namespace llm_test
