// Runs tasks to their end from a test or benchmark thread.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace task_run {

// Spawned tasks need a default-constructible result: this carries it in an optional.
template <class T>
core::rt::Task<std::optional<T>> as_optional(core::rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Runs the task on the runtime and blocks until its result (any result type).
template <class T>
T run(core::rt::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    core::rt::block_on(std::move(task));
  } else {
    return std::move(*core::rt::block_on(as_optional(std::move(task))));
  }
}

}  // namespace task_run
